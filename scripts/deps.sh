#!/usr/bin/env bash
# Installs every package Brixel needs to build, run and test on Debian 12.
# Does nothing when they are all present already.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libxcb1-dev libxcb-xinput-dev libxcb-xkb-dev libxcb-xfixes0-dev libxcb-res0-dev libxcb-xtest0-dev
  libbrotli-dev nlohmann-json3-dev libglib2.0-dev libgdk-pixbuf-2.0-dev librsvg2-common
  libgtest-dev
  # translations: catalogues, template extraction, the locales the tests switch to
  gettext locales
  # benchmarks (built with the tests): X test extension and XInput clients
  libx11-dev libxi-dev libxtst-dev
  # reliability: fuzzing and sanitizer runtimes, socket counts in the soak
  clang libclang-rt-14-dev iproute2
  # packaging: the .deb and its checks
  dpkg-dev file binutils desktop-file-utils appstream lintian man-db
  # run: the programs Brixel starts
  libglib2.0-bin xdg-utils systemd
  # test: a real X server, window manager, input driver and GNOME schemas
  xvfb openbox xdotool x11-utils x11-apps x11-xkb-utils imagemagick python3 fonts-dejavu-core
  # test: what a screen reader is told (a private session bus, AT-SPI and its bindings)
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  mutter-common gnome-shell-common gnome-settings-daemon-common gsettings-desktop-schemas
  # test: the real dconf store behind a session bus, as well as the keyfile one
  dconf-service dconf-gsettings-backend
  # test on Wayland: GNOME's compositor headless, its Xwayland, a plain GTK client
  mutter xwayland dbus python3-gi gir1.2-gtk-3.0
  # test on GNOME Shell headless: the shell itself, and pipewire with its session
  # manager for RemoteDesktop's absolute pointer and touch (they need a ScreenCast stream)
  gnome-shell pipewire wireplumber
  # the permission store, where the shell keeps the answer to its question
  xdg-desktop-portal
  # test on other desktops' X11 window managers: Cinnamon's, MATE's, Xfce's, and
  # KDE's with its shortcut daemon (kwin-x11 pulls kglobalaccel in); muffin and marco
  # stop at once without their settings daemons' schemas
  muffin cinnamon-settings-daemon marco mate-settings-daemon-common xfwm4 kwin-x11
  # build: the Wayland protocol of shortcut inhibition
  libwayland-dev wayland-protocols
  # test on KDE Plasma's Wayland compositor: KWin itself (virtual outputs, its
  # Xwayland), and the fake-input protocol the tests' input tool speaks
  kwin-wayland plasma-wayland-protocols
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -q >&2
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
