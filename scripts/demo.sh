#!/usr/bin/env bash
# Starts the tool against simulated chips, without hardware: a ko48 on the
# USB volume E and a ko48 on the serial port "ttySIM0", served by kz_simchip
# in a fresh short directory under the system temporary directory. Two
# firmware files to choose are written into that directory's "firmware"
# folder (the tool's open dialog starts there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-demo"

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target tk38_dfu kz_simchip kz_demo_firmware

sim=$(mktemp -d "${TMPDIR:-/tmp}/kzdemo-XXXXXX")
chips_pid=""
cleanup() {
  if [ -n "$chips_pid" ]; then
    kill "$chips_pid" 2>/dev/null || true
    wait "$chips_pid" 2>/dev/null || true
  fi
  rm -rf "$sim"
}
trap cleanup EXIT INT TERM

mkdir -p "$sim/usb" "$sim/tty" "$sim/firmware"
"$build/tests/app/kz_demo_firmware" "$sim/firmware" >/dev/null

KZ_SIM_DIR="$sim" "$build/tools/simchip/kz_simchip" --chip ko48 --usb E \
  --uart ttySIM0 --uart-upgrade-address 0x1000 &
chips_pid=$!
# The chips are ready once their volume and port are in place.
for _ in $(seq 1 50); do
  if [ -S "$sim/usb/E" ] && [ -L "$sim/tty/ttySIM0" ]; then break; fi
  sleep 0.1
done

cat <<MSG
Simulated chips in $sim:
  USB:    a ko48 on volume E (chooses "USB"; it comes online at start)
  serial: a ko48 on $sim/tty/ttySIM0 (choose its entry; baud rate 10 or more)
Firmware to choose:
  $sim/firmware/ko48_usb_demo.bin   (USB)
  $sim/firmware/ko48_uart_demo.bin  (USB or serial)
MSG

cd "$sim/firmware"
KZ_SIM_DIR="$sim" "$build/app/tk38_dfu" "$@"
