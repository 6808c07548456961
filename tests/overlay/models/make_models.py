#!/usr/bin/env python3
"""Writes the model fixtures of the overlay tests into this folder.

tile.gltf (+ tile.bin, tile.png) and tile.glb: a 2 x 2 m tile lying in the
x-z plane (y up), textured red top-left, green top-right and blue below, whose
node slides 1 m along x and back over 2 s, looping. tile_half.gltf is the
tile blended at half opacity. big_texture.gltf names a
PNG of 9000 x 2 pixels; recursive.gltf holds a node that contains itself;
missing_buffer.gltf names a buffer file that does not exist.
"""
import base64
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def tile_colour(x, y, size=64):
    if y >= size // 2:
        return (0, 0, 255)
    return (255, 0, 0) if x < size // 2 else (0, 255, 0)


def geometry():
    positions = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
    normals = [(0, 1, 0)] * 4
    uvs = [((x + 1) / 2, (z + 1) / 2) for x, _, z in positions]
    indices = [0, 2, 1, 0, 3, 2]
    times = [0.0, 1.0, 2.0]
    moves = [(0, 0, 0), (1, 0, 0), (0, 0, 0)]
    parts = [
        b"".join(struct.pack("<3f", *p) for p in positions),
        b"".join(struct.pack("<3f", *n) for n in normals),
        b"".join(struct.pack("<2f", *t) for t in uvs),
        b"".join(struct.pack("<H", i) for i in indices) + b"\0\0",
        b"".join(struct.pack("<f", t) for t in times),
        b"".join(struct.pack("<3f", *m) for m in moves),
    ]
    return parts


def document(buffer_uri, buffer_length, views, image):
    return {
        "asset": {"version": "2.0", "generator": "make_models.py"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": [{"name": "tile", "mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3,
                                    "material": 0}]}],
        "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}, "metallicFactor": 0.0}}],
        "textures": [{"source": 0, "sampler": 0}],
        "samplers": [{"magFilter": 9729, "minFilter": 9729}],
        "images": [image],
        "buffers": [dict({"byteLength": buffer_length}, **({"uri": buffer_uri} if buffer_uri else {}))],
        "bufferViews": views,
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3", "min": [-1, 0, -1], "max": [1, 0, 1]},
            {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC3"},
            {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"},
            {"bufferView": 3, "componentType": 5123, "count": 6, "type": "SCALAR"},
            {"bufferView": 4, "componentType": 5126, "count": 3, "type": "SCALAR", "min": [0], "max": [2]},
            {"bufferView": 5, "componentType": 5126, "count": 3, "type": "VEC3"},
        ],
        "animations": [{"channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}}],
                        "samplers": [{"input": 4, "output": 5, "interpolation": "LINEAR"}]}],
    }


def lay_out(parts):
    views, offset, data = [], 0, b""
    for p in parts:
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(p)})
        data += p
        offset += len(p)
        while len(data) % 4:
            data += b"\0"
            offset += 1
    return views, data


def write(name, content):
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(os.path.join(HERE, name), mode) as f:
        f.write(content)


def main():
    picture = png(64, 64, tile_colour)
    parts = geometry()

    views, data = lay_out(parts)
    write("tile.bin", data)
    write("tile.png", picture)
    write("tile.gltf", json.dumps(document("tile.bin", len(data), views, {"uri": "tile.png"}), indent=1))

    views, data = lay_out(parts + [picture])
    doc = document(None, len(data), views, {"bufferView": len(parts), "mimeType": "image/png"})
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    glb = (struct.pack("<III", 0x46546C67, 2, 12 + 8 + len(text) + 8 + len(data)) +
           struct.pack("<II", len(text), 0x4E4F534A) + text + struct.pack("<II", len(data), 0x004E4942) + data)
    write("tile.glb", glb)

    views, data = lay_out(parts)
    doc = document("tile.bin", len(data), views, {"uri": "tile.png"})
    doc["materials"][0]["pbrMetallicRoughness"]["baseColorFactor"] = [1, 1, 1, 0.5]
    doc["materials"][0]["alphaMode"] = "BLEND"
    write("tile_half.gltf", json.dumps(doc, indent=1))

    write("big.png", png(9000, 2, lambda x, y: (200, 200, 200)))
    write("big_texture.gltf", json.dumps(document("tile.bin", len(data), views, {"uri": "big.png"}), indent=1))

    doc = document("tile.bin", len(data), views, {"uri": "tile.png"})
    doc["nodes"] = [{"name": "loop", "mesh": 0, "children": [0]}]
    write("recursive.gltf", json.dumps(doc, indent=1))

    doc = document("absent.bin", len(data), views, {"uri": "tile.png"})
    write("missing_buffer.gltf", json.dumps(doc, indent=1))


if __name__ == "__main__":
    main()
