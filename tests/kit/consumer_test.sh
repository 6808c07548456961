#!/bin/sh
# The library as a user gets it: install the build into a scratch prefix, then
# build the examples there with CMake and the C example with pkg-config, and
# run both on a frame showing the marker.
#   consumer_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
if find "$prefix/include/quorvix" -name label.h -o -name square.h -o -name pca.h | grep -q .; then
    echo "stage headers were installed" >&2
    exit 1
fi

cmake -S "$source/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/examples" -j2 >"$work/build.log" || { cat "$work/build.log"; exit 1; }

pcdir=$(dirname "$(find "$prefix" -name quorvix-track.pc)")
export PKG_CONFIG_PATH=$pcdir
cc -o "$work/png_poses_pc" "$source/examples/png_poses.c" $(pkg-config --cflags --libs quorvix-track libpng)
libdir=$(pkg-config --variable=libdir quorvix-track)

data=$prefix/share/quorvix/Data
picture=$work/frame.png
# The demo clip's first frame shows the marker.
gst-launch-1.0 -q filesrc location="$data/demo/marker-demo.webm" ! matroskademux ! vp8dec ! videoconvert ! \
    pngenc snapshot=true ! filesink location="$picture"
"$work/examples/png_poses" "$data/camera_para.dat" "$data/patt.tolv" "$picture" >"$work/cmake.out"
LD_LIBRARY_PATH=$libdir "$work/png_poses_pc" "$data/camera_para.dat" "$data/patt.tolv" "$picture" >"$work/pc.out"
cat "$work/cmake.out"
cmp "$work/cmake.out" "$work/pc.out"
grep -q "pattern 0" "$work/cmake.out"
# The shared build is what pkg-config linked.
readelf -d "$work/png_poses_pc" | grep -q "NEEDED.*libquorvix_track.so.2"
