# Sourced by the set-up scripts: installs the Debian packages the build needs, only those missing.
zq4m_packages=(cmake g++ make bison flex pkg-config libgtest-dev libgmock-dev libbenchmark-dev tcl8.6-dev zlib1g-dev
               tmux libcpp-httplib-dev nlohmann-json3-dev chromium libpng-dev)
zq4m_missing=()
for p in "${zq4m_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || zq4m_missing+=("$p")
done
# The page's plotting library and the browser test's driver come from the npm registry: Node.js
# and npm from Debian unless the machine already has them (from any source).
command -v node >/dev/null || zq4m_missing+=(nodejs)
command -v npm >/dev/null || zq4m_missing+=(npm)
if ((${#zq4m_missing[@]})); then
    echo "installing ${zq4m_missing[*]}"
    zq4m_sudo=()
    [ "$(id -u)" -eq 0 ] || zq4m_sudo=(sudo)
    "${zq4m_sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${zq4m_sudo[@]}" apt-get install -y -qq "${zq4m_missing[@]}"
fi
