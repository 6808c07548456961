import cv2
import numpy as np
import pytest

import quorvix
from conftest import CAMERA, PATTERN, run_ar_track


def assert_same_markers(ours, theirs):
    assert len(ours) == len(theirs)
    for m, t in zip(ours, theirs):
        assert (m.id, m.direction, m.area) == (t["patternId"], t["direction"], t["area"])
        assert m.confidence == pytest.approx(t["confidence"], rel=1e-12)
        np.testing.assert_allclose(m.corners, t["corners"], rtol=1e-12)
        np.testing.assert_allclose(m.centre, t["centre"], rtol=1e-12)
        if "transform" in t:
            assert m.pose.shape == (4, 4)
            np.testing.assert_allclose(m.pose[:3], t["transform"], rtol=1e-9, atol=1e-9)
            np.testing.assert_array_equal(m.pose[3], [0, 0, 0, 1])
            assert m.error == pytest.approx(t["error"], rel=1e-9)
        else:
            assert m.pose is None and m.error is None


def test_results_equal_ar_track_on_the_same_frames(tracker, clip_frames, tmp_path):
    paths = []
    for i, frame in enumerate(clip_frames):
        paths.append(str(tmp_path / f"frame{i}.png"))
        cv2.imwrite(paths[-1], frame)
    lines = run_ar_track(paths)
    identified = 0
    for frame, line in zip(clip_frames, lines):
        ours = tracker.detect(frame, history=False)
        assert_same_markers(ours, line["markers"])
        identified += sum(1 for m in ours if m.id == 0)
    assert identified >= 3, "the demo clip shows the marker in most sampled frames"


def test_grey_bgr_and_bgra_inputs_of_any_layout(tracker, clip_frames):
    frame = clip_frames[0]
    reference = tracker.detect(frame, history=False)
    assert any(m.id == 0 for m in reference)
    bgra = cv2.cvtColor(frame, cv2.COLOR_BGR2BGRA)
    for m, r in zip(tracker.detect(bgra, history=False), reference, strict=True):
        assert (m.id, m.direction, m.confidence) == (r.id, r.direction, r.confidence)
        np.testing.assert_array_equal(m.corners, r.corners)
        if r.pose is not None:
            np.testing.assert_array_equal(m.pose, r.pose)
    # Grey: the marker is still found, identified by the grey picture.
    grey = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    assert any(m.id == 0 for m in tracker.detect(grey, history=False))
    # A strided view of odd size, as slicing gives it.
    cropped = frame[3:, 5:]
    assert cropped.shape[:2] == (477, 635) and not cropped.flags["C_CONTIGUOUS"]
    found = [m for m in tracker.detect(cropped, history=False) if m.id == 0]
    assert found and found[0].corners.shape == (4, 2)
    # Back to the full size camera for the other tests.
    tracker.detect(frame, history=False)


@pytest.mark.parametrize("bad", [np.zeros((4, 4, 2), np.uint8), np.zeros((4,), np.uint8),
                                 np.zeros((0, 5, 3), np.uint8)])
def test_bad_images_raise_value_error(tracker, bad):
    with pytest.raises(ValueError):
        tracker.detect(bad)


def test_settings_round_trip_and_precise_switch():
    defaults = quorvix.Settings()
    assert (defaults.threshold, defaults.precise) == (100, 0)
    s = quorvix.get_settings()
    s.threshold = 90
    s.precise = 1
    quorvix.set_settings(s)
    try:
        now = quorvix.get_settings()
        assert (now.threshold, now.precise) == (90, 1)
        s.threshold = 300
        with pytest.raises(ValueError):
            quorvix.set_settings(s)
        assert quorvix.get_settings().threshold == 90
    finally:
        quorvix.set_settings(defaults)


def test_failures_name_their_cause_and_messages_can_be_redirected(tracker):
    lines = []
    quorvix.set_message_handler(lines.append)
    try:
        with pytest.raises(RuntimeError, match="pattern file not found"):
            quorvix.load_pattern("no/such.patt")
    finally:
        quorvix.set_message_handler(None)
    assert lines == ['"no/such.patt" not found!!\n']
    assert quorvix.last_error() == "pattern file not found"


def test_video_example_tracks_the_demo_clip():
    import os
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "examples/track_video.py"], check=True, capture_output=True, text=True,
                         env=dict(os.environ)).stdout.splitlines()
    assert len(out) == 300
    assert sum("marker at" in line for line in out) >= 290


def camera_file(tmp_path, change):
    """The shipped camera file with one field changed (the record is big-endian:
    width, height, 12 matrix values, 4 distortion values)."""
    import struct
    with open(CAMERA, "rb") as f:
        fields = list(struct.unpack(">2i16d", f.read(136)))
    change(fields)
    path = tmp_path / "camera.dat"
    path.write_bytes(struct.pack(">2i16d", *fields))
    return str(path)


def set_fields(**at):
    def change(fields):
        for index, value in at.items():
            fields[int(index[1:])] = value
    return change


# Field indices: 0 width, 1 height, 2..13 matrix rows, 14..17 distortion centre x, y, factor, scale.
@pytest.mark.parametrize("change, reason", [
    (set_fields(f2=float("nan")), "camera matrix value \\[0\\]\\[0\\] is not a finite number"),
    (set_fields(f10=0.0, f11=0.0, f12=0.0), "camera matrix cannot be decomposed"),
    (set_fields(f17=0.0), "distortion scale factor 0 is not positive"),
    (set_fields(f0=65536, f1=32768), "frame size 65536x32768 is larger than any camera's"),
    (set_fields(f16=1e12), "distortion factor 1e\\+12 moves the frame's corners"),
    (set_fields(f14=1e300), "distortion centre \\(1e\\+300, 240.6\\) lies far outside"),
], ids=["NaN", "singular", "scale 0", "2^31 pixels", "factor 1e12", "centre 1e300"])
def test_load_camera_refuses_what_the_tools_refuse(tracker, tmp_path, change, reason):
    with pytest.raises(ValueError, match="is unusable: " + reason):
        quorvix.load_camera(camera_file(tmp_path, change))
    # The camera loaded before stays in force.
    frame = np.full((480, 640), 255, np.uint8)
    assert tracker.detect(frame) == []


@pytest.mark.parametrize("value", ["300", "-5"])
def test_load_pattern_refuses_values_outside_0_255(tracker, tmp_path, value):
    text = open(PATTERN).read().split(None, 1)
    path = tmp_path / "bad.patt"
    path.write_text(value + " " + text[1])
    with pytest.raises(ValueError, match=f'value 1 is "{value}", not a whole number in 0..255'):
        quorvix.load_pattern(str(path))


@pytest.mark.parametrize("kwargs, message", [
    ({"threshold": -5}, "threshold -5 is outside 0..255"),
    ({"threshold": 100000}, "threshold 100000 is outside 0..255"),
    ({"threshold": 2.5}, "threshold must be a whole number"),
    ({"width": 0.0}, "width must be a positive number"),
    ({"width": float("nan")}, "width must be a positive number"),
], ids=["threshold -5", "threshold 100000", "threshold 2.5", "width 0", "width NaN"])
def test_detect_refuses_out_of_range_arguments(tracker, clip_frames, kwargs, message):
    with pytest.raises(ValueError, match=message):
        tracker.detect(clip_frames[0], **kwargs)


def test_detect_refuses_float_images_and_huge_views_before_copying(tracker, clip_frames):
    with pytest.raises(ValueError, match="not floating point.*astype"):
        tracker.detect(clip_frames[0] / 255.0)
    # 70000 x 70000 x 3 as a broadcast view of one pixel: refused from its
    # shape, never copied (the copy would take 14.7 GB).
    huge = np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (70000, 70000, 3))
    with pytest.raises(ValueError, match="image of 70000x70000 pixels"):
        tracker.detect(huge)
    # Integer images of another width, and numpy's integers as threshold, are taken as before.
    assert any(m.id == 0 for m in tracker.detect(clip_frames[0].astype(np.int32), threshold=np.int64(100),
                                                 history=False))

