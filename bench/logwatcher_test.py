#!/usr/bin/env python3
"""The log watcher bench's line counting (bench/logwatcher.py's Reader), without a daemon."""
import importlib.util
import os
import unittest

SPEC = importlib.util.spec_from_file_location(
    "logwatcher", os.path.join(os.path.dirname(os.path.abspath(__file__)), "logwatcher.py"))
logwatcher = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(logwatcher)


class Released:
    """Stands in for the run's semaphore: counts the reader's "done"."""

    def __init__(self):
        self.count = 0

    def release(self):
        self.count += 1


def line(batch, index):
    return (b"Dec 17 20:00:00 [Notice   ] [WEB] root: Value for b%dx%d refused: it holds &quot;&lt;&quot;"
            b"<script type=\"text/javascript\">doscroll();</script>\r\n" % (batch, index))


def stream(order, per_batch, batches, skip=()):
    data = b""
    for batch in range(batches):
        indices = list(range(per_batch))
        if order == "reversed":
            indices.reverse()
        data += b"".join(line(batch, i) for i in indices if (batch, i) not in skip)
    return data


class ReaderTest(unittest.TestCase):
    PER_BATCH = 5
    BATCHES = 3

    def read(self, data, pieces, quiet_after=None):
        finished = Released()
        reader = logwatcher.Reader(self.PER_BATCH, self.BATCHES, finished)
        size = max(1, len(data) // pieces)
        now = 0.0
        for start in range(0, len(data), size):
            now += 0.01
            reader.feed(data[start:start + size], now)
        if quiet_after is not None:
            reader.idle(now + quiet_after)
        return reader, finished.count

    def test_counts_every_line_whatever_the_order_and_cut(self):
        expected = self.PER_BATCH * self.BATCHES
        cases = [
            # order, pieces the stream is read in, lines left out, lines counted, done
            ("posted", 1, (), expected, 1),
            # The daemon logs a post's refused values last first: the batch's highest number
            # comes first and must not end the count.
            ("reversed", 1, (), expected, 1),
            ("reversed", 7, (), expected, 1),
            ("reversed", 1000, (), expected, 1),
            # A reader missing lines is not done until it goes quiet.
            ("reversed", 7, ((2, 0),), expected - 1, 0),
            ("posted", 3, ((1, 3), (2, 4)), expected - 2, 0),
        ]
        for order, pieces, skip, lines, done in cases:
            with self.subTest(order=order, pieces=pieces, skip=skip):
                reader, released = self.read(stream(order, self.PER_BATCH, self.BATCHES, skip), pieces)
                self.assertEqual(reader.lines, lines)
                self.assertEqual(released, done)
                short = [(b, c) for b, c in reader.short_batches()]
                self.assertEqual(short, sorted({(b, self.PER_BATCH - sum(1 for s in skip if s[0] == b))
                                                for b, _ in skip}))

    def test_a_batch_is_delivered_when_its_last_line_to_arrive_came(self):
        data = stream("reversed", self.PER_BATCH, self.BATCHES)
        reader, _ = self.read(data, len(data) // len(line(0, 0)) * 2)
        # Half lines per read: the batch's last whole line comes with the read after it.
        per_line = 0.02
        for batch in range(self.BATCHES):
            self.assertAlmostEqual(reader.first[batch], (batch * self.PER_BATCH + 1) * per_line)
            self.assertAlmostEqual(reader.arrived[batch], (batch + 1) * self.PER_BATCH * per_line)

    def test_the_end_of_a_reader(self):
        skip = ((self.BATCHES - 1, 1),)
        cases = [
            # lines left out, quiet seconds after the last read, done
            ((), None, 1),
            (skip, None, 0),
            (skip, logwatcher.Reader.QUIET / 2, 0),
            (skip, logwatcher.Reader.QUIET * 2, 1),
            # Quiet before the last batch began: the run is still being logged.
            (tuple((self.BATCHES - 1, i) for i in range(self.PER_BATCH)), logwatcher.Reader.QUIET * 2, 0),
        ]
        for skipped, quiet, done in cases:
            with self.subTest(skipped=skipped, quiet=quiet):
                _, released = self.read(stream("reversed", self.PER_BATCH, self.BATCHES, skipped), 4, quiet)
                self.assertEqual(released, done)

    def test_a_windows_drop_notice_is_seen(self):
        notice = b"--- 12 log lines dropped: this window did not keep up with the log and is closed. ---\r\n"
        for data, seen in [(stream("posted", 5, 1), False), (stream("posted", 5, 1) + notice, True)]:
            with self.subTest(seen=seen):
                reader, _ = self.read(data, 2)
                self.assertEqual(reader.notice, seen)


if __name__ == "__main__":
    unittest.main()
