#!/bin/sh
# Doxygen input filter: the headers' // comments become doc comments, a
# comment after a field documents that field, and the file's opening comment
# documents the file.
sed -e '1s|^// |/// @file\n/// |' \
    -e 's|^\(\s*\)// |\1/// |' \
    -e 's|^\(\s*\)//$|\1///|' \
    -e 's|\([;,]\)\s*// \(.*\)$|\1 ///< \2|' \
    -e 's|^\(#define [A-Z0-9_]* [^ /]*\)\s*// \(.*\)$|\1 ///< \2|' "$1"
