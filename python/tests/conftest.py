import os
import subprocess

import cv2
import pytest

import quorvix

# Tests run from the source tree (ctest's working directory).
CAMERA = "Data/camera_para.dat"
PATTERN = "Data/patt.tolv"
CLIP = "Data/demo/marker-demo.webm"


@pytest.fixture(scope="session")
def tracker():
    quorvix.load_camera(CAMERA)
    assert quorvix.load_pattern(PATTERN) == 0
    return quorvix


@pytest.fixture(scope="session")
def clip_frames():
    """A few BGR frames of the demo clip, spread over its length."""
    capture = cv2.VideoCapture(CLIP)
    frames = []
    index = 0
    while len(frames) < 6:
        ok, frame = capture.read()
        if not ok:
            break
        if index % 50 == 0:
            frames.append(frame)
        index += 1
    assert len(frames) == 6
    return frames


def run_ar_track(paths):
    """ar-track's JSON lines for the given image files, without history, in the
    library's default (described) mode as the module runs it."""
    import json
    tool = os.environ["QUORVIX_AR_TRACK"]
    out = subprocess.run([tool, "--camera", CAMERA, "--pattern", PATTERN, "--plain", "--described", *paths],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]
