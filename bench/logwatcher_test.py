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

    def read(self, data, pieces, quiet_after=None, line_times=None):
        finished = Released()
        reader = logwatcher.Reader(self.PER_BATCH, self.BATCHES, finished, line_times)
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

    def test_each_line_keeps_when_it_first_came(self):
        size = len(line(0, 0))
        total = self.PER_BATCH * self.BATCHES
        cases = [
            # order, readers sharing the times: (start offset s, lines per read, lines it reads)
            ("posted", ((0.0, 1, total),)),
            ("posted", ((0.0, 4, total),)),
            ("reversed", ((0.0, 4, total),)),
            # A second reader that sees every line later keeps none of its own; one that sees
            # them earlier replaces none either: the first to note a line wins.
            ("posted", ((0.0, 3, total), (5.0, 2, total))),
            ("reversed", ((0.0, 2, total), (-5.0, 3, total))),
            # The first stopped short: the second's reads that straddle its last line stamp only
            # the lines it had not seen.
            ("posted", ((0.0, 2, 7), (5.0, 3, total))),
            ("posted", ((0.0, 1, 4), (5.0, 6, total))),
            ("reversed", ((0.0, 2, 7), (5.0, 4, total))),
        ]
        for order, readers in cases:
            with self.subTest(order=order, readers=readers):
                data = stream(order, self.PER_BATCH, self.BATCHES)
                times = logwatcher.new_line_times(self.PER_BATCH, self.BATCHES)
                expected = [0.0] * total
                for offset, per_read, upto in readers:
                    reader = logwatcher.Reader(self.PER_BATCH, self.BATCHES, Released(), times)
                    for read, start in enumerate(range(0, size * upto, size * per_read)):
                        reader.feed(data[start:min(start + size * per_read, size * upto)], offset + 100 + read)
                    # Line k of the stream: batch k // PER_BATCH, its number k % PER_BATCH,
                    # counted down in reverse order.
                    for k in range(upto):
                        index = k % self.PER_BATCH
                        if order == "reversed":
                            index = self.PER_BATCH - 1 - index
                        at = k // self.PER_BATCH * self.PER_BATCH + index
                        if not expected[at]:
                            expected[at] = offset + 100 + k // per_read
                    self.assertEqual(reader.lines, upto)
                self.assertEqual(list(times), expected)

    def test_line_delays(self):
        cases = [
            # lines per batch, shown, logged (s), delays (ms): each line from its batch's first
            # sight in the file, whichever of its lines that was; lines the window missed, and
            # batches the file's readers missed, are left out
            (1, [1.0, 2.5], [0.9, 2.0], [100.0, 500.0]),
            (2, [1.0, 1.2, 2.0, 2.2], [0.9, 1.1, 2.0, 1.9], [100.0, 300.0, 100.0, 300.0]),
            # The file's last lines of a batch came late (its timed flush): not the window's delay.
            (3, [1.01, 1.02, 1.03], [1.0, 1.0, 1.1], [10.0, 20.0, 30.0]),
            (2, [1.0, 0.0, 3.0, 3.1], [0.5, 1.0, 0.0, 0.0], [500.0]),
            # A window ahead of the file's reader shows as less than nothing, not left out.
            (1, [1.0], [1.25], [-250.0]),
            (2, [], [], []),
        ]
        for per_batch, shown, logged, delays in cases:
            with self.subTest(shown=shown, logged=logged):
                got = logwatcher.line_delays(shown, logged, per_batch)
                self.assertEqual(len(got), len(delays))
                for a, b in zip(got, delays):
                    self.assertAlmostEqual(a, b)

    def test_the_report_puts_each_line_delay_first(self):
        per_batch = 2
        logged = [1.0, 1.1, 2.0, 2.1]
        window = [1.05, 1.2, 2.0, 0.0]
        started = {0: 0.9, 1: 1.9}
        kinds = {
            "logwatcher": [(3, {0: 1.3, 1: 2.0}, {0: 1.05, 1: 2.0}, window)],
            "tail -f": [(4, {0: 1.1, 1: 2.1}, {0: 1.0, 1: 2.0}, logged)],
        }
        rows = {r.split()[0]: r.split() for r in logwatcher.report(kinds, started, logged, per_batch).splitlines()}
        self.assertEqual(rows["reader"][6:8], ["line", "p50"])
        # logwatcher: readers, min, mean, line p50 (of 50, 200, 0 ms from each batch's first
        # sight in the file), line p99, post p50 ...
        self.assertEqual(rows["logwatcher"][1:9], ["1", "3", "3", "50.0", "200.0", "400.0", "400.0", "150.0"])
        # The file's readers are the reference: no line delay of their own.
        self.assertEqual(rows["tail"][2:9], ["1", "4", "4", "-", "-", "200.0", "200.0"])
        # Without a file reader nothing is the reference.
        no_file = logwatcher.report({"logwatcher": kinds["logwatcher"], "tail -f": []}, started, None, per_batch)
        self.assertEqual(no_file.splitlines()[1].split()[4:6], ["-", "-"])

    def test_the_cpus_of_probe_windows_and_poster(self):
        cases = [
            # allowed, PROBE_CPU, POSTER_CPU, (probe, windows, poster)
            ({3}, None, None, (None, None, None)),
            # Two CPUs: the poster shares the probe's, never the windows'.
            ({6, 7}, None, None, ({7}, {6}, {7})),
            ({5, 6, 7}, None, None, ({7}, {5}, {6})),
            ({0, 1, 2, 3}, None, None, ({3}, {0, 1}, {2})),
            ({0, 1, 2, 3}, 0, None, ({0}, {1, 2}, {3})),
            ({0, 1, 2}, None, 0, ({2}, {1}, {0})),
            # A poster asked onto the windows' only CPU shares it.
            ({6, 7}, None, 6, ({7}, {6}, {6})),
        ]
        for allowed, probe, poster, expected in cases:
            with self.subTest(allowed=allowed, probe=probe, poster=poster):
                self.assertEqual(logwatcher.split_cpus(allowed, probe, poster), expected)
        for allowed, probe, poster in [({6, 7}, 5, None), ({6, 7}, None, 5)]:
            with self.subTest(allowed=allowed, probe=probe, poster=poster), self.assertRaises(SystemExit):
                logwatcher.split_cpus(allowed, probe, poster)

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
