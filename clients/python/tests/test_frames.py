import struct
import unittest

from sharecap._protocol import FrameReader


def frame(kind: bytes, payload: bytes) -> bytes:
    return kind + struct.pack(">I", len(payload)) + payload


def read(data: bytes, step: int):
    reader = FrameReader()
    frames = []
    for at in range(0, len(data), step):
        frames += reader.feed(data[at : at + step])
    return frames, reader.text(), reader.mode


class FrameReaderTest(unittest.TestCase):
    def test_frames_come_out_whole_however_the_reads_cut_them(self):
        message = "La finestra non è più disponibile".encode()
        data = (
            frame(b"V", b"\xff\xd8 picture \xff\xd9")
            + frame(b"A", b"")
            + frame(b"A", b"abcd")
            + frame(b"E", message)
        )
        expected = [
            ("picture", b"\xff\xd8 picture \xff\xd9"),
            ("audio", b""),
            ("audio", b"abcd"),
            ("error", message),
        ]
        for step in range(1, len(data) + 1):
            self.assertEqual(read(data, step), (expected, None, "frames"), step)

    def test_a_frame_cut_short_at_the_end_is_the_end_of_the_stream(self):
        data = frame(b"V", b"one") + frame(b"V", b"two")
        for cut in (1, 4, 5, 7):
            self.assertEqual(read(data[:-cut], 3)[:2], ([("picture", b"one")], None), cut)

    def test_a_failed_query_is_a_text_line_not_frames(self):
        cases = [
            (b"PERMISSION_DENIED\n", "PERMISSION_DENIED"),
            (b"ERROR No X display: DISPLAY is not set\n", "ERROR No X display: DISPLAY is not set"),
            (b"ERROR \n", "ERROR "),
            (b"ERR", "ERR"),
        ]
        for output, line in cases:
            for step in (1, 4, 100):
                self.assertEqual(read(output, step), ([], line, "text"), (output, step))

    def test_a_header_of_an_unknown_kind_makes_the_stream_corrupt(self):
        frames, _, mode = read(frame(b"V", b"one") + frame(b"X", b"?"), 2)
        self.assertEqual((frames, mode), ([("picture", b"one")], "corrupt"))


if __name__ == "__main__":
    unittest.main()
