// The view layer of the web page, bundled into one module (public/index.js): components with
// hooks, reactive signals, and tagged-template markup bound to the element factory.
import { h, render, Component } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { signal, effect, computed, useSignal } from '@preact/signals';
import htm from 'htm';

const html = htm.bind(h);

export { html, h, signal, effect, computed, render, useSignal, useEffect, useRef, Component };
