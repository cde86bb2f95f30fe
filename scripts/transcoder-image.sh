#!/usr/bin/env bash
# Builds the reference transcoder image (tools/transcoder/Dockerfile) with
# podman, or docker when CONTAINER_MANAGER=docker. Does nothing when the image
# is there already.
#
#   scripts/transcoder-image.sh             the transcoder image
#   scripts/transcoder-image.sh service     the service image, which runs transcoders as
#                                           containers of the host's engine (deploy/docker/Dockerfile,
#                                           tag SERVICE_IMAGE, default siptranslator/service)
#   scripts/transcoder-image.sh all-in-one  the service with the local manager and the reference
#                                           transcoder (tag ALL_IN_ONE_IMAGE, default
#                                           siptranslator/all-in-one)
#   scripts/transcoder-image.sh build-flags the flags of every build, one a line
#
# podman builds in docker's image format: the OCI format has no HEALTHCHECK
# and podman would drop the service images' one. The build's git description
# goes in as GIT_DESCRIBE (the context leaves .git out).
#
# The Dockerfile starts from Debian's bookworm images. Where the registry
# cannot be reached they are made here from Debian's archive with debootstrap
# (as root, through sudo otherwise) and imported under the names the
# Dockerfile uses.
#
#   CONTAINER_MANAGER  podman (default) or docker
#   TRANSCODER_IMAGE   the tag to build (default siptranslator/transcoder)
#   PODMAN_RUNTIME     OCI runtime for podman (default runc)
#   DEBIAN_MIRROR      archive for debootstrap (default http://deb.debian.org/debian)
#   FORCE=1            build even when the image of this version is there
#   BUILD_JOBS         compile jobs inside the build (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

MANAGER="${CONTAINER_MANAGER:-podman}"
IMAGE="${TRANSCODER_IMAGE:-siptranslator/transcoder}"
DOCKERFILE=tools/transcoder/Dockerfile
TARGET=()
WHAT="${1:-transcoder}"
case "$WHAT" in
  transcoder|build-flags) ;;
  service) IMAGE="${SERVICE_IMAGE:-siptranslator/service}"; DOCKERFILE=deploy/docker/Dockerfile; TARGET=(--target service) ;;
  all-in-one)
    IMAGE="${ALL_IN_ONE_IMAGE:-siptranslator/all-in-one}"; DOCKERFILE=deploy/docker/Dockerfile
    TARGET=(--target all-in-one) ;;
  *) echo "usage: $0 [transcoder|service|all-in-one|build-flags]" >&2; exit 2 ;;
esac
VERSION="$(tr -d '[:space:]' < VERSION)"
MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
KIND="$(basename "$MANAGER")"
case "$KIND" in
  podman|docker) ;;
  *) echo "transcoder-image: CONTAINER_MANAGER must be podman or docker, not $MANAGER" >&2; exit 2 ;;
esac

# Flags every container of the build runs with. This host's podman needs
# runc and limits a rootless setup can grant.
flags=(--network=host)
if [[ "$KIND" == podman ]]; then
  flags+=(--format=docker --runtime="${PODMAN_RUNTIME:-runc}" --ulimit=nofile=20000:20000 --ulimit=nproc=32768:32768)
fi
if [[ "$WHAT" == build-flags ]]; then
  printf '%s\n' "${flags[@]}"
  exit 0
fi

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
[[ "$KIND" == podman ]] && scripts/install-deps.sh --only podman runc
command -v "$MANAGER" >/dev/null ||
  { echo "transcoder-image: $MANAGER is not installed" >&2; exit 1; }
"$MANAGER" info >/dev/null 2>&1 ||
  { echo "transcoder-image: $MANAGER does not work here ('$MANAGER info' fails)" >&2; exit 1; }

has() { "$MANAGER" image inspect "$1" >/dev/null 2>&1; }

# The version's tag, not "latest": an image of an older version is rebuilt
# (FORCE=1: this version's too, after changes to the sources).
if [[ "${FORCE:-0}" != 1 ]] && has "$IMAGE:$VERSION"; then
  echo "transcoder-image: $IMAGE:$VERSION is there"
  exit 0
fi

BASE=docker.io/library/debian
if ! has "$BASE:bookworm" || ! has "$BASE:bookworm-slim"; then
  if ! { "$MANAGER" pull -q "$BASE:bookworm" && "$MANAGER" pull -q "$BASE:bookworm-slim"; } >/dev/null 2>&1; then
    echo "transcoder-image: no registry; making $BASE:bookworm from $MIRROR with debootstrap"
    scripts/install-deps.sh --only debootstrap
    root="$(mktemp -d "${TMPDIR:-/tmp}/transcoder-base.XXXXXX")"
    trap '$SUDO rm -rf "$root"' EXIT
    $SUDO debootstrap --variant=minbase bookworm "$root/rootfs" "$MIRROR" >"$root/debootstrap.log" 2>&1 ||
      { tail -n 20 "$root/debootstrap.log" >&2; exit 1; }
    $SUDO tar -C "$root/rootfs" -c . | "$MANAGER" import - "$BASE:bookworm" >/dev/null
    "$MANAGER" tag "$BASE:bookworm" "$BASE:bookworm-slim"
  fi
fi

echo "transcoder-image: building $IMAGE $VERSION from $DOCKERFILE (a few minutes: packages, then the build)"
DESCRIBE="$(git describe --tags --always --dirty 2>/dev/null || true)"
"$MANAGER" build "${flags[@]}" "${TARGET[@]}" --build-arg VERSION="$VERSION" --build-arg GIT_DESCRIBE="$DESCRIBE" \
  --build-arg BUILD_JOBS="${BUILD_JOBS:-4}" -f "$DOCKERFILE" -t "$IMAGE" -t "$IMAGE:$VERSION" .
