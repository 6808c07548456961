#!/usr/bin/env python3
"""Poses of the marker in every frame of a video file, read with OpenCV.

usage: track_video.py [VIDEO] [CAMERA.dat] [PATTERN]
(defaults: the demo clip and camera/pattern files under Data/)
"""
import sys

import cv2
import numpy as np

import quorvix

video = sys.argv[1] if len(sys.argv) > 1 else "Data/demo/marker-demo.webm"
camera = sys.argv[2] if len(sys.argv) > 2 else "Data/camera_para.dat"
pattern = sys.argv[3] if len(sys.argv) > 3 else "Data/patt.tolv"

quorvix.load_camera(camera)
wanted = quorvix.load_pattern(pattern)

capture = cv2.VideoCapture(video)
if not capture.isOpened():
    sys.exit(f"cannot open {video}")
index = 0
while True:
    ok, frame = capture.read()  # BGR, as detection takes it
    if not ok:
        break
    ours = [m for m in quorvix.detect(frame, width=80.0) if m.id == wanted and m.pose is not None]
    if ours:
        best = max(ours, key=lambda m: m.confidence)
        x, y, z = best.pose[:3, 3]
        # The marker's z axis (third column) against the camera's view axis.
        tilt = np.degrees(np.arccos(abs(best.pose[2, 2])))
        print(f"frame {index}: marker at ({x:.1f}, {y:.1f}, {z:.1f}) mm, tilted {tilt:.0f} degrees")
    else:
        print(f"frame {index}: no marker")
    index += 1
