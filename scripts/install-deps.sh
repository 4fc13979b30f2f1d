#!/usr/bin/env bash
# Installs every Debian 12 package Lumivane needs to build, test and run.
# Idempotent and non-interactive; safe to run again.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  # async runtime, QUIC and TLS
  libasio-dev libgnutls28-dev gnutls-bin
  # codecs
  libopus-dev libavcodec-dev libavutil-dev libswscale-dev libavformat-dev ffmpeg
  libyuv-dev
  # X11 capture
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-xfixes0-dev
  libxcb-damage0-dev libxcb-xtest0-dev
  # the Viewer's software presenter on Wayland: shared-memory buffers on Qt's own connection, which
  # Qt hands out through its platform interface (a private header)
  libwayland-dev qt6-base-private-dev
  # Wayland capture: PipeWire streams (sd-bus for the ScreenCast portal's D-Bus calls comes with
  # libsystemd-dev below)
  libpipewire-0.3-dev
  # sound
  libpulse-dev pulseaudio pulseaudio-utils sox
  # user interface and presenter
  qt6-base-dev libqt6opengl6-dev libgl-dev libegl-dev libgl1-mesa-dri
  # relay as a service: sd_notify readiness and watchdog; the portal's D-Bus calls (sd-bus)
  libsystemd-dev
  # packages: the icon's PNG sizes rendered from its SVG
  librsvg2-bin
  # relay cluster: the nodes' shared directory lives in Redis; hiredis is the relay's client, and
  # the tests start a private redis-server
  libhiredis-dev redis-server
  # test services and tools
  xvfb x11-utils xauth procps iproute2
  # headless Wayland desktops: mutter (its own screen cast service) and sway with the ScreenCast
  # portal and its wlroots backend; PipeWire with its session manager and its PulseAudio server
  # (the sound suites run on it too), a session bus, Qt's Wayland platform
  mutter sway xdg-desktop-portal xdg-desktop-portal-wlr pipewire pipewire-bin wireplumber
  pipewire-pulse
  dbus-daemon qt6-wayland
  # the Windows build (scripts/windows/): MinGW-w64's posix-thread compilers and windres; the
  # autotools and apt-get source for the dependencies built from Debian's source packages; Wine,
  # which runs the Windows tests; GStreamer's codecs, which Wine's H.264 decoder uses
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine
  autoconf automake libtool autopoint gettext dpkg-dev
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  # the Windows programs' icon (icotool packs the sizes rsvg-convert draws), the setup program
  # (makensis), and the setup's test, which reads the programs' resources (wrestool) and unpacks the
  # portable zip
  icoutils nsis unzip
)

# ngtcp2 1.11 from bookworm-backports: Debian 12's 0.12.1 never frees the streams a peer opens to send only.
# The suite gets a sources file of its own and only these packages come from it.
backports=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
backports_list=/etc/apt/sources.list.d/lumivane-backports.sources
if [ ! -f "$backports_list" ]; then
  # The mirror is the one this machine already uses for bookworm, so the tree names no archive host.
  mirror=$(bash "$(dirname "$0")/debian-mirror.sh")
  $SUDO tee "$backports_list" >/dev/null <<SOURCES
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
$SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${backports[@]}"
