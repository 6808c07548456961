import cv2
import numpy as np
import pytest

import quorvix
from conftest import run_ar_track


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
