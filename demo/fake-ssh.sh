#!/bin/sh
# A local stand-in for GitHub's ssh server: git runs it as core.sshCommand with the host and
# then the command ("git-upload-pack 'demo/widgets.git'"), which runs here against the bare
# repositories below DEMO_REPOS. Only git's two pack commands are served.
set -eu
for arg; do last=$arg; done
case "$last" in
  "git-upload-pack '"*"'" | "git-receive-pack '"*"'") ;;
  *) echo "fake-ssh: refusing: $last" >&2; exit 1 ;;
esac
cmd=${last%% *}
path=${last#* \'}
path=${path%\'}
case "$path" in
  /* | *..*) echo "fake-ssh: refusing path: $path" >&2; exit 1 ;;
esac
cd "$DEMO_REPOS"
exec "$cmd" "$path"
