# Sourced by the set-up scripts: installs the Debian packages the build needs, only those missing.
zq4m_packages=(cmake g++ make bison flex libgtest-dev libgmock-dev libbenchmark-dev tcl8.6-dev zlib1g-dev tmux libpng-dev)
zq4m_missing=()
for p in "${zq4m_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || zq4m_missing+=("$p")
done
if ((${#zq4m_missing[@]})); then
    echo "installing ${zq4m_missing[*]}"
    zq4m_sudo=()
    [ "$(id -u)" -eq 0 ] || zq4m_sudo=(sudo)
    "${zq4m_sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${zq4m_sudo[@]}" apt-get install -y -qq "${zq4m_missing[@]}"
fi
