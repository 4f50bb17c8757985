#!/bin/sh
# The platform layer sits under everything else: a file in platform/ may
# include the system's headers and other platform/ headers, nothing from a
# folder above it. Prints each include that breaks this and fails.
top=${1:?usage: platform_includes.sh SOURCE_DIR}
bad=$(grep -rn --include='*.h' --include='*.cpp' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$top/platform" |
      grep -v '#[[:space:]]*include[[:space:]]*"platform/')
if [ -n "$bad" ]; then
  echo "platform/ includes from a folder above it:"
  echo "$bad"
  exit 1
fi
echo "platform/ includes only platform/ headers"
