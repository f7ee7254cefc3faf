// Bundles view.mjs and its dependencies into one minified ES module. Without an argument it
// writes ../public/index.js, the file the server embeds; with one it writes there instead, so a
// check can rebuild the bundle and compare it with the committed one.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const outfile = process.argv[2] ? path.resolve(process.argv[2]) : path.join(here, '..', 'public', 'index.js');

await build({
  entryPoints: [path.join(here, 'view.mjs')],
  absWorkingDir: here,
  bundle: true,
  minify: true,
  format: 'esm',
  target: 'es2020',
  legalComments: 'eof',
  charset: 'utf8',
  outfile,
  logLevel: 'warning',
});
