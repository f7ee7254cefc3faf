#!/bin/sh
# Runs an arm64 program of the cross build (cmake/aarch64-linux-gnu.cmake) under the user-mode
# emulator, with the cross toolchain's C library as its root; QEMU_CPU in the environment picks
# the processor model. Two forms:
#   run-emulated.sh <program> <args>...   how CTest starts a test program
#   <program>.emulated <args>...          how a running test program starts itself again (death
#                                         tests do): the build links <program>.emulated to this
#                                         script, and the program is told that it is its own name
set -eu
case "$0" in
  *.emulated) program=${0%.emulated} ;;
  *) program=$1; shift ;;
esac
case "$program" in
  /*) ;;
  *) program=$(pwd)/$program ;;
esac
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
# The host's loader cache also lists Debian's arm64 C library (multiarch), a different build that
# the cross toolchain's loader cannot run with, so the toolchain's own libraries come first.
# VK_UNDER_EMULATOR tells the tests, so that the few the emulator cannot run (fork of a process
# with threads) skip themselves.
exec "$qemu" -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib -E VK_UNDER_EMULATOR=1 \
  -0 "$program.emulated" "$program" "$@"
