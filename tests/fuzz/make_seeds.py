#!/usr/bin/env python3
"""Writes small valid seed inputs for each fuzz target into OUT/<target>/."""
import os
import struct
import sys
import zlib

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
out = sys.argv[1] if len(sys.argv) > 1 else "fuzz-seeds"


def put(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


def data_file(name):
    with open(os.path.join(root, "Data", name), "rb") as f:
        return f.read()


def png(width, height, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


put("pattern", "tolv", data_file("patt.tolv"))
put("pattern", "flat", (" ".join(["128"] * 16) + "\n").encode() * 192)

camera = data_file("camera_para.dat")
put("camera", "one", camera)
put("camera", "two", camera * 2)
put("camera_json", "reference", b'{"width": 640, "height": 480, "matrix": [[698.4, 0, 318.5, 0], [0, 698.4, 241.2, 0], [0, 0, 1, 0]], "distortion": {"centre": [319.2, 240.6], "factor": 12.8, "scale": 0.9968}}')
put("camera_json", "odd", b'{"width": 1e9, "height": -1, "matrix": [[1, 2], 3], "distortion": {"centre": null}}')
# OpenCV calibrations as camera-file convert reads them.
put("opencv_calibration", "yaml", b"%YAML:1.0\n---\nimage_width: 640\nimage_height: 480\n"
    b"camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
    b"   data: [ 700., 0., 320., 0., 700., 240., 0., 0., 1. ]\n"
    b"distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n"
    b"   data: [ -0.1, 0.01, 0., 0., 0. ]\n")
put("opencv_calibration", "xml", b'<?xml version="1.0"?>\n<opencv_storage>\n<image_width>640</image_width>\n'
    b'<image_height>480</image_height>\n<camera_matrix type_id="opencv-matrix"><rows>3</rows><cols>3</cols>'
    b'<dt>d</dt><data>700. 0. 320. 0. 700. 240. 0. 0. 1.</data></camera_matrix>\n'
    b'<distortion_coefficients type_id="opencv-matrix"><rows>1</rows><cols>4</cols><dt>d</dt>'
    b'<data>-0.1 0.01 0. 0.</data></distortion_coefficients>\n</opencv_storage>\n')
put("opencv_calibration", "deep", b"%YAML:1.0\ncamera_matrix: " + b"[" * 200 + b"]" * 200 + b"\n")
put("camera", "pair", camera + camera[8:104] + camera[8:] + b"\0" * (360 - 136 - 96 - 128))

put("description", "tolv", data_file("tolv.dat"))
put("description", "short", b"# c\nworld/a.wrl\n0 0 0\n0 0 0 1\n1 1 1\n")

put("video_config", "shipped", data_file("WDM_camera_flipV.xml"))
put("video_config", "small",
    b'<?xml version="1.0"?>\n<video mode="every" pacing="fast">\n'
    b'  <source name="a" loop="yes">videotestsrc</source>\n</video>\n')

put("image", "tiny", png(4, 3, lambda x, y: (x * 60, y * 80, 30)))
# JPEG seeds are committed files (no encoder here): baseline and progressive.
for name in ("tiny.jpg", "tiny-progressive.jpg"):
    with open(os.path.join(root, "tests", "fuzz", "seeds", name), "rb") as f:
        put("image", name, f.read())

# Detection: a dark square with a lighter inner square on white.
def frame(width, height):
    body = bytearray()
    for y in range(height):
        for x in range(width):
            outer = width // 4 <= x < 3 * width // 4 and height // 6 <= y < 5 * height // 6
            inner = width // 3 <= x < 2 * width // 3 and height // 3 <= y < 2 * height // 3
            v = 20 if outer and not inner else 235 if not outer else 160
            body += bytes((v, v, v, 255))
    return bytes(body)

def detect_seed(flags, width, height, body):
    return bytes((flags,)) + struct.pack(">HH", width - 1, height - 1) + bytes((100,)) + body

put("detect", "small", detect_seed(0, 64, 48, frame(64, 48)))
put("detect", "small_history", detect_seed(1, 64, 48, frame(64, 48)))
put("detect", "small_half", detect_seed(2, 64, 48, frame(64, 48)))
put("detect", "large", detect_seed(1, 160, 120, frame(160, 120)))
# One row of a marker-like pattern, repeated down a tall frame; a 1 x 1 frame.
put("detect", "tall", detect_seed(3, 320, 1600, frame(320, 1)))
put("detect", "dot", detect_seed(0, 1, 1, bytes((0, 0, 0, 255))))
# A dark frame narrower than one 16-byte block of labels.
put("detect", "narrow", detect_seed(0, 5, 8, bytes((0, 0, 0, 255))))

# Whole scene descriptions with their world: description, NUL, world.
world = b"#VRML V2.0 utf8\nTransform { children [ Shape { appearance Appearance { material Material {} }\n" \
        b"geometry Box { size 2 2 2 } } Inline { url \"w.wrl\" } ] }\n"
put("world", "box", b"w.wrl\n0 0 0\n90 1 0 0\n1 1 1\n\0" + world)
put("world", "shipped", data_file("tolv.dat").replace(b"world/lighthouse.wrl", b"w.wrl") + b"\0" +
    data_file("world/lighthouse.wrl"))
put("world", "no_world", b"# only a description\nw.wrl\n1 2 3\n0 0 1 0\n2 2 2\n")

# Worlds alone, drawn: shapes with index fields, generated geometry, a script
# changing a shape, and the shipped world.
put("world_drawn", "box", world)
put("world_drawn", "shipped", data_file("world/lighthouse.wrl"))
put("world_drawn", "shapes", b"#VRML V2.0 utf8\nShape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 9 0 0, "
    b"9 9 0, 0 9 0 ] } coordIndex [ 0 1 2 -1 0 2 3 -1 ] color Color { color [ 1 0 0, 0 1 0 ] } colorPerVertex FALSE "
    b"texCoord TextureCoordinate { point [ 0 0, 1 0, 1 1 ] } texCoordIndex [ 0 1 2 -1 0 2 1 -1 ] } }\n"
    b"Shape { geometry IndexedLineSet { coord Coordinate { point [ 0 0 0, 5 5 5 ] } coordIndex [ 0 1 ] "
    b"color Color { color [ 0 0 1 ] } colorIndex [ 0 0 ] } }\n"
    b"Shape { geometry PointSet { coord Coordinate { point [ 1 1 1 ] } } }\n"
    b"Shape { geometry ElevationGrid { xDimension 3 zDimension 2 height [ 0 1 0 1 0 1 ] } }\n"
    b"Shape { geometry Extrusion { spine [ 0 0 0, 0 5 0 ] crossSection [ 1 1, 1 -1, -1 -1, -1 1, 1 1 ] } }\n")
put("world_drawn", "script", b"#VRML V2.0 utf8\nShape { geometry DEF F IndexedFaceSet { coord Coordinate { point "
    b"[ 0 0 0, 1 0 0, 1 1 0 ] } coordIndex [ 0 1 2 ] } }\nDEF T TimeSensor { loop TRUE }\n"
    b"DEF S Script { eventIn SFTime tick eventOut MFInt32 index url \"javascript: function tick(v) { "
    b"index = new MFInt32(2, 1, 0, -1); }\" }\nROUTE T.time TO S.tick\nROUTE S.index TO F.set_coordIndex\n")
