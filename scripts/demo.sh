#!/usr/bin/env bash
# Starts the tool against a simulated chip, without hardware:
#
#   bash scripts/demo.sh [usb|serial] [tool arguments...]
#
# usb (the default): a ko48 on the USB volume E. serial: a ko48 on the serial
# port "ttySIM0". The chip is served by kz_simchip in a fresh short directory
# under the system temporary directory; two firmware files to choose are
# written into that directory's "firmware" folder. The tool runs with a
# settings folder of its own in that directory (XDG_CONFIG_HOME), so that it
# starts as on a first start, its Open dialog starts in the firmware folder,
# and nothing of the demo is left in the user's settings; the directory goes
# when the tool ends. One chip per run: a USB chip is online from the start,
# and the channel locks when a chip comes online. In the USB demo, Enter in
# the terminal unplugs the chip and Enter again plugs it in (kz_simchip's
# --plug-control reads the script's standard input).
set -euo pipefail

mode=usb
if [ $# -gt 0 ]; then
  case "$1" in
    usb | serial)
      mode=$1
      shift
      ;;
    *)
      echo "usage: $0 [usb|serial] [tool arguments...]" >&2
      exit 2
      ;;
  esac
fi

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

mkdir -p "$sim/usb" "$sim/tty" "$sim/firmware" "$sim/config"
# The file dialogs' settings (organisation "morva", the executable's name).
"$build/tests/app/kz_demo_firmware" "$sim/firmware" "$sim/config/morva/tk38_dfu.conf" >/dev/null

if [ "$mode" = usb ]; then
  chip_args=(--chip ko48 --usb E --plug-control)
  ready="$sim/usb/E"
else
  chip_args=(--chip ko48 --uart ttySIM0 --uart-upgrade-address 0x1000)
  ready="$sim/tty/ttySIM0"
fi
# A command started with & reads /dev/null unless its input is named: the chip
# reads the terminal, for the plug control.
XDG_CONFIG_HOME="$sim/config" KZ_SIM_DIR="$sim" "$build/tools/simchip/kz_simchip" "${chip_args[@]}" <&0 &
chips_pid=$!
# The chip is ready once its volume or port is in place.
for _ in $(seq 1 50); do
  if [ -e "$ready" ]; then break; fi
  sleep 0.1
done

if [ "$mode" = usb ]; then
  cat <<MSG
Simulated chip: a ko48 on the USB volume E (in $sim).
The channel "USB" is chosen and the chip comes online ("在线") at start.
  1. Choose a firmware file with Open (or drop it on the file field):
       $sim/firmware/ko48_usb_demo.bin   (a flash image)
       $sim/firmware/ko48_uart_demo.bin  (older format; USB takes it too)
  2. Press "下载" (Download). The bar turns green with "下载成功" on success,
     red with the reason on a failure.
Enter in this terminal unplugs the chip ("离线"), Enter again plugs it in.
To download it again and again:
  1. Choose ko48_usb_demo.bin as above.
  2. Check "烧写成功后自动复位" (auto reset), then "自动下载" (auto download):
     a chip already online is not downloaded when the box is checked.
  3. Press Enter here: the chip is unplugged.
  4. Press Enter again: the chip is plugged in, comes online and is downloaded;
     after each success it resets, comes back in its boot ROM about 0.3 s
     later and is downloaded again. Enter unplugs it and ends the loop.
For the serial channel: bash scripts/demo.sh serial
MSG
else
  cat <<MSG
Simulated chip: a ko48 on the serial port $sim/tty/ttySIM0.
  1. Choose the firmware file with Open: $sim/firmware/ko48_uart_demo.bin
     (flash images go over USB only).
  2. Choose the entry "$sim/tty/ttySIM0(Simulated chip)" in "下载通道"
     (channel): "已打开" shows next to it, and the baud rate field "波特率"
     can be edited (choosing "USB" locks it; USB does not use it).
  3. Type a baud rate into "波特率" in units of 10,000 baud, 1 to 255
     (1 = 10,000 baud, 100 = 1,000,000 baud; 0 or an empty field keeps the
     chip offline), and press Enter: the port opens again, the tool runs the
     boot exchange at 9,600 baud and pushes the loader at that rate, and the
     status turns "在线".
  4. Press "下载" (Download). The bar turns green with "下载成功".
For the USB channel: bash scripts/demo.sh usb
MSG
fi

cd "$sim/firmware"
XDG_CONFIG_HOME="$sim/config" KZ_SIM_DIR="$sim" "$build/app/tk38_dfu" "$@"
