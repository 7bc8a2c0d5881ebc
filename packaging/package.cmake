# The Debian package, tirvo-vpn: `cpack -G DEB` in a release tree (scripts/package builds
# one). It holds what the install rules put in place: the client, the helper, the helper's
# systemd unit and the desktop integration; the maintainer scripts in packaging/debian/
# create the group tirvo-vpn and enable the unit.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tirvo-vpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR TIRVO)
set(CPACK_PACKAGE_CONTACT "TIRVO <support@tirvo.mn>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TIRVO VPN desktop client")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Signs in to the TIRVO VPN service, lists its servers and switches a WireGuard tunnel\n"
    "on and off, and manages the devices of the account.\n"
    "\n"
    "The tunnel is set up by a small privileged helper, tirvo-tunneld, that runs as a\n"
    "systemd service; members of the group tirvo-vpn may use it.")
# Where the helper's unit expects the helper: the tree must be configured with this prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TIRVO <support@tirvo.mn>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tirvo.mn")
# The architecture is left to CPack, which asks `dpkg --print-architecture`.

# The shared libraries the binaries link come from dpkg-shlibdeps. What they load at run
# time, or run, is named here:
# - the QML modules the views import (QtQuick, QtQuick.Controls with its Material style and
#   the templates under it, QtQuick.Layouts, QtQuick.Shapes) and those QtQuick itself
#   imports (QtQuick.Window, QtQml, QtQml.Models, QtQml.WorkerScript);
# - the platform plugins that show a window (xcb is in libqt6gui6; the rest, with the
#   input contexts, in qt6-qpa-plugins) and the TLS backend plugin, which Debian ships in
#   libqt6network6 together with its libssl3 dependency;
# - the SVG image and icon engine plugins (libqt6svg6) that draw the window and tray icons;
# - the fonts the views name: "Material Icons" for every icon, "Noto Color Emoji" for flags;
# - what the helper runs or is run by: systemd, the WireGuard tools and userspace engine,
#   ip, and a resolver for the tunnel's DNS;
# - addgroup for the group the maintainer scripts create;
# - the Qt Quick release it was built with: the views are compiled ahead of time against
#   QtQml's internal interface, which Debian marks with qt6-declarative-abi.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(TIRVO_PACKAGE_DEPENDS
    qml6-module-qtquick
    qml6-module-qtquick-controls
    qml6-module-qtquick-templates
    qml6-module-qtquick-layouts
    qml6-module-qtquick-shapes
    qml6-module-qtquick-window
    qml6-module-qtqml
    qml6-module-qtqml-models
    qml6-module-qtqml-workerscript
    qt6-qpa-plugins
    libqt6network6
    libqt6svg6
    fonts-material-design-icons-iconfont
    fonts-noto-color-emoji
    systemd
    wireguard-tools
    wireguard-go
    iproute2
    procps
    # the kill switch's table is the helper's own (libnftables, found by the dependency scan);
    # nft lets the maintainer scripts take a table left behind away
    nftables
    "resolvconf | systemd-resolved"
    adduser
    "qt6-declarative-abi (= ${Qt6_VERSION})"
)
list(JOIN TIRVO_PACKAGE_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
# The scripts go in with mode 0755 whatever their mode in the work tree.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# cpack reads this file when it runs, and refuses a tree that is not fit for release.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/release-check.cmake)
set(CPACK_TIRVO_DEV_CA_FILE "${TIRVO_DEV_CA_FILE}")

include(CPack)
