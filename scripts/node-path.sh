# Sourced by the set-up, build, test and run scripts: the project's own Node (installed by
# scripts/install-deps.sh where the system's is too old) comes first on PATH.
if [ -x "$(pwd)/.tools/node/bin/node" ]; then
  case ":$PATH:" in
    *":$(pwd)/.tools/node/bin:"*) ;;
    *) export PATH="$(pwd)/.tools/node/bin:$PATH" ;;
  esac
fi
