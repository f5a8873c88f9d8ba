#!/usr/bin/env python3
"""End-to-end tests of `qov repair` against real web servers: nginx on a
loopback port (HTTP, and HTTPS with a certificate authority made here) and
the fault proxy in front of it for what nginx cannot be told to do.

Usage: test_repair_http.py PATH_TO_QOV [unittest options]

When the environment variable BREVIK_EMULATOR is set (the Wine wrapper of
the Windows flavour), its words are put in front of qov: the web servers
run natively, and the Windows program reaches them on 127.0.0.1.

Every repair that ends well is checked with `qov verify` (clean, in one
pass) and by extracting every file and comparing it with the mirror's.
Every repair that ends early is checked piece by piece: each piece of the
archive holds either the mirror's bytes or the bytes it had before, never
anything else.
"""

import json
import os
import random
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webmirror  # noqa: E402

QOV = None        # the command that runs qov: the emulator's words, then the program
EMULATOR = shlex.split(os.environ.get("BREVIK_EMULATOR", ""))
ENV = webmirror.clean_environment()
PIECE = 64 * 1024
SERVER = None      # the nginx of every test
DOCROOT = None
WORK = None
MIRRORS = {}       # name -> Mirror


def run(args, timeout=120):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=ENV, timeout=timeout)


def qov(*args, timeout=120):
    for _ in range(3):
        result = run(QOV + [str(a) for a in args], timeout)
        # Under a busy Wine a program now and then never starts: Wine exits
        # 1 and nothing is printed.  qov always says why it fails, so that
        # run is Wine's, and it is tried again.
        if not EMULATOR or result.returncode != 1 or result.stdout or result.stderr:
            break
    return result


def skip_under_emulator(why):
    return unittest.skipIf(EMULATOR, why)


class Mirror:
    """An archive on the web server: files of every kind of storage (plain,
    compressed, encrypted), and what `qov info` says of its layout."""

    def __init__(self, name, seed, sizes):
        self.name = name
        self.path = os.path.join(DOCROOT, name)
        rng = random.Random(seed)
        self.files = {}
        source = os.path.join(WORK, name + ".files")
        kinds = {"plain": ["--no-compress"], "comp": [], "enc": ["--encrypt"]}
        check(qov("create", "--piece-size", PIECE, self.path))
        for kind, options in kinds.items():
            folder = os.path.join(source, kind)
            os.makedirs(folder)
            for n, size in enumerate(sizes):
                data = rng.randbytes(size)
                with open(os.path.join(folder, "%s%d.bin" % (kind, n)), "wb") as f:
                    f.write(data)
                self.files["%s\\%s%d.bin" % (kind, kind, n)] = data
            check(qov("add", *options, "--as", kind, self.path, folder))
        self.info = json.loads(check(qov("info", "--json", self.path)).stdout)
        self.size = os.path.getsize(self.path)
        with open(self.path, "rb") as f:
            self.bytes = f.read()
        self.offsets = {}
        for line in check(qov("info", "--dump", self.path)).stdout.decode().splitlines():
            if line.startswith("isdir[0]FileName["):
                name = line[len("isdir[0]FileName["):line.index("] size[")]
                stored = int(line[line.index("compSize[") + 9:line.index("] name_hash")])
                self.offsets[name] = (int(line.rsplit(" ", 1)[1]), stored)

    @property
    def pieces(self):
        return self.info["piece_count"]

    def pieces_of(self, name):
        offset, stored = self.offsets[name]
        return list(range(offset // PIECE, (offset + stored - 1) // PIECE + 1))

    def data_pieces(self):
        """Pieces that hold file data only (not the header's first piece nor
        the tables' pieces)."""
        tables = (self.info["het_pos"]) // PIECE
        return list(range(1, tables))

    def piece(self, index):
        return self.bytes[index * PIECE:min((index + 1) * PIECE, self.info["archive_size"])]

    def url(self, base):
        return "%s/%s" % (base, self.name)


def check(result):
    if result.returncode != 0:
        raise RuntimeError("exit %d\n%s%s" % (result.returncode, result.stdout.decode(errors="replace"),
                                              result.stderr.decode(errors="replace")))
    return result


def setUpModule():
    global SERVER, DOCROOT, WORK
    WORK = tempfile.mkdtemp(prefix="repair_http_")
    DOCROOT = os.path.join(WORK, "www")
    os.makedirs(DOCROOT)
    MIRRORS["game"] = Mirror("game.qov", 1, [70_000, 150_000, 3_000])
    MIRRORS["other"] = Mirror("other.qov", 2, [70_000, 150_000, 3_000])
    # Another version of the same size: a day older, so that nginx gives it
    # another ETag and Last-Modified.
    stamp = os.path.getmtime(MIRRORS["other"].path) - 86400
    os.utime(MIRRORS["other"].path, (stamp, stamp))
    MIRRORS["large"] = Mirror("large.qov", 3, [1_500_000, 600_000])
    extra = ("        location = /moved/game.qov { return 302 /game.qov; }\n"
             "        location = /hop1/game.qov { return 302 /moved/game.qov; }\n"
             "        location = /loop/game.qov { return 302 /loop/game.qov; }\n"
             "        location = /down/game.qov { return 302 {http}/game.qov; }\n")
    SERVER = webmirror.Nginx(os.path.join(WORK, "nginx"), DOCROOT, extra=extra,
                             users={"player": "s3cret-word"}).start()


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()
    shutil.rmtree(WORK, ignore_errors=True)


class RepairTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="case_", dir=WORK)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def local(self, mirror="game", name="local.qov"):
        path = os.path.join(self.tmp, name)
        shutil.copyfile(MIRRORS[mirror].path, path)
        return path

    def damage(self, path, pieces):
        with open(path, "r+b") as f:
            for piece in pieces:
                f.seek(piece * PIECE + 1000)
                f.write(bytes(range(200, 248)))

    def repair(self, path, *sources, extra=(), timeout=120):
        args = ["repair", path]
        for source in sources:
            args += ["--from", source]
        return qov(*args, *extra, timeout=timeout)

    def repair_json(self, path, *sources, extra=(), expect=0):
        result = self.repair(path, *sources, extra=("--json",) + tuple(extra))
        self.assertIn(result.returncode, expect if isinstance(expect, tuple) else (expect,), self.describe(result))
        return json.loads(result.stdout)

    def describe(self, result):
        return "exit %d\nstdout: %s\nstderr: %s" % (result.returncode, result.stdout.decode(errors="replace")[-3000:],
                                                   result.stderr.decode(errors="replace")[-3000:])

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, self.describe(result))

    def assertRepaired(self, path, mirror="game"):
        """`qov verify` finds nothing, and every file equals the mirror's."""
        verify = qov("verify", "--json", path)
        self.assertEqual(verify.returncode, 0, verify.stdout.decode() + verify.stderr.decode())
        report = json.loads(verify.stdout)
        self.assertEqual(report["bad_pieces"], [])
        self.assertEqual(report["bad_files"], [])
        out = os.path.join(self.tmp, "extracted")
        shutil.rmtree(out, ignore_errors=True)
        check(qov("extract", "-o", out, path))
        for name, data in MIRRORS[mirror].files.items():
            with open(os.path.join(out, *name.split("\\")), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def assertOnlyVerifiedPieces(self, path, before, mirror="game"):
        """Each piece of PATH holds the mirror's bytes or those it had in
        BEFORE (the file's bytes before the repair)."""
        m = MIRRORS[mirror]
        with open(path, "rb") as f:
            now = f.read()
        for index in range(m.pieces):
            lo, hi = index * PIECE, min((index + 1) * PIECE, m.info["archive_size"])
            piece = now[lo:hi]
            self.assertTrue(piece == m.piece(index) or piece == before[lo:hi],
                            "piece %d holds bytes that are neither the mirror's nor the old ones" % index)

    def bad_pieces(self, path):
        return json.loads(qov("verify", "--json", path).stdout)["bad_pieces"]

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


#-----------------------------------------------------------------------------
# Repairs over HTTP and HTTPS.


class RepairOverHttpTest(RepairTestCase):
    def damaged_game(self):
        """The game archive with pieces damaged in a plain, a compressed and
        an encrypted file (two adjacent ones in the plain file)."""
        game = MIRRORS["game"]
        path = self.local()
        plain = game.pieces_of("plain\\plain1.bin")
        pieces = sorted({plain[1], plain[2], game.pieces_of("comp\\comp1.bin")[1],
                         game.pieces_of("enc\\enc1.bin")[1]})
        self.damage(path, pieces)
        return path, pieces

    def files_of(self, pieces):
        game = MIRRORS["game"]
        return sorted(name for name in game.offsets if set(game.pieces_of(name)) & set(pieces))

    def test_damaged_pieces_of_every_kind_of_file_over_http(self):
        path, pieces = self.damaged_game()
        report = self.repair_json(path, MIRRORS["game"].url(SERVER.http) + "?every-kind")
        self.assertEqual(report["plan"]["piece_list"], pieces)
        self.assertEqual(report["plan"]["bytes"], len(pieces) * PIECE)
        self.assertEqual(sorted(report["plan"]["files"]), self.files_of(pieces))
        self.assertEqual(report["result"]["outcome"], "repaired")
        self.assertEqual(report["result"]["pieces_stored"], len(pieces))
        self.assertRepaired(path)
        # Adjacent pieces came in one request, and only the damaged pieces
        # were fetched besides the probe (header window, piece table).
        log = [e for e in SERVER.access_log() if e["path"] == "/game.qov?every-kind"]
        data = [e for e in log if not e["range"].startswith("bytes=0-")
                and int(e["range"][6:].split("-")[0]) < MIRRORS["game"].info["md5_table_pos"]]
        runs = sum(1 for n, p in enumerate(pieces) if n == 0 or pieces[n - 1] + 1 != p)
        self.assertEqual(len(data), runs)
        self.assertLess(runs, len(pieces))
        self.assertTrue(all(e["status"] == 206 for e in log))
        self.assertEqual(webmirror.served_bytes(data), len(pieces) * PIECE)

    def test_damaged_pieces_over_https_with_a_private_ca(self):
        path, pieces = self.damaged_game()
        result = self.repair(path, MIRRORS["game"].url(SERVER.https), extra=("--ca-file", SERVER.ca_file))
        self.assertExit(result, 0)
        self.assertIn(b"plan: %d pieces" % len(pieces), result.stdout)
        self.assertRepaired(path)

    def test_https_certificate_that_does_not_verify_is_refused(self):
        path, _ = self.damaged_game()
        before = self.read(path)
        result = self.repair(path, MIRRORS["game"].url(SERVER.https))
        self.assertExit(result, 2)
        self.assertIn(b"certificate", result.stderr.lower())
        self.assertEqual(self.read(path), before)
        # Nor does one from an authority other than the CA file's.
        other_ca = webmirror.make_test_ca(os.path.join(self.tmp, "other-ca"))[0]
        result = self.repair(path, MIRRORS["game"].url(SERVER.https), extra=("--ca-file", other_ca))
        self.assertExit(result, 2)
        self.assertIn(b"certificate", result.stderr.lower())
        self.assertEqual(self.read(path), before)

    def test_missing_tail(self):
        path = self.local()
        with open(path, "r+b") as f:
            f.truncate(MIRRORS["game"].size // 2)
        result = self.repair(path, MIRRORS["game"].url(SERVER.http))
        self.assertExit(result, 0)
        self.assertIn(b"tables cannot be read", result.stdout)
        self.assertRepaired(path)
        self.assertEqual(os.path.getsize(path), MIRRORS["game"].size)

    def test_unreadable_tables(self):
        path = self.local()
        info = MIRRORS["game"].info
        with open(path, "r+b") as f:
            f.seek(info["het_pos"] + 16)
            f.write(b"\xff" * 200)
        self.assertNotEqual(qov("verify", path).returncode, 0)
        result = self.repair(path, MIRRORS["game"].url(SERVER.http))
        self.assertExit(result, 0)
        self.assertIn(b"tables cannot be read", result.stdout)
        self.assertRepaired(path)

    def test_absent_archive_is_made_from_the_source(self):
        path = os.path.join(self.tmp, "new.qov")
        report = self.repair_json(path, MIRRORS["game"].url(SERVER.http))
        self.assertTrue(report["plan"]["archive_missing"])
        self.assertEqual(report["result"]["outcome"], "repaired")
        self.assertRepaired(path)

    def test_unreadable_header_and_another_size_is_not_rebuilt_without_force(self):
        path = self.local()
        with open(path, "r+b") as f:
            f.write(b"\0" * 172)
            f.truncate(MIRRORS["game"].size - 5000)
        before = self.read(path)
        result = self.repair(path, MIRRORS["game"].url(SERVER.http))
        self.assertExit(result, 2)
        self.assertIn(b"--force", result.stderr)
        self.assertEqual(self.read(path), before)
        result = self.repair(path, MIRRORS["game"].url(SERVER.http), extra=("--force",))
        self.assertExit(result, 0)
        self.assertRepaired(path)

    def test_unreadable_header_of_the_same_size_is_rebuilt(self):
        path = self.local()
        with open(path, "r+b") as f:
            f.write(b"\0" * 172)
        self.assertExit(self.repair(path, MIRRORS["game"].url(SERVER.http)), 0)
        self.assertRepaired(path)

    def test_a_file_that_is_no_archive_is_left_alone(self):
        path = os.path.join(self.tmp, "notes.txt")
        with open(path, "wb") as f:
            f.write(b"my notes\n" * 100)
        result = self.repair(path, MIRRORS["game"].url(SERVER.http))
        self.assertExit(result, 2)
        self.assertEqual(self.read(path), b"my notes\n" * 100)

    def test_another_version_is_refused_before_anything_is_written(self):
        for damage_tables in (False, True):
            path = self.local("other")
            if damage_tables:
                with open(path, "r+b") as f:
                    f.seek(MIRRORS["other"].info["het_pos"] + 16)
                    f.write(b"\xff" * 200)
            before = self.read(path)
            result = self.repair(path, MIRRORS["game"].url(SERVER.http))
            self.assertExit(result, 2)
            self.assertIn(b"another version", result.stderr)
            self.assertEqual(self.read(path), before)

    def test_dry_run_prints_the_plan_and_fetches_no_piece(self):
        path, pieces = self.damaged_game()
        before = self.read(path)
        result = self.repair(path, MIRRORS["game"].url(SERVER.http) + "?dry", extra=("--dry-run",))
        self.assertExit(result, 0)
        self.assertIn(("plan: %d pieces, %d bytes to fetch, %d files affected"
                       % (len(pieces), len(pieces) * PIECE, len(self.files_of(pieces)))).encode(), result.stdout)
        self.assertEqual(self.read(path), before)
        info = MIRRORS["game"].info
        served = webmirror.served_bytes(SERVER.access_log(), "/game.qov?dry")
        self.assertEqual(served, 64 * 1024 + 172 + info["md5_table_size"])
        report = self.repair_json(path, MIRRORS["game"].url(SERVER.http), extra=("--dry-run",))
        self.assertNotIn("result", report)
        self.assertEqual(report["plan"]["piece_list"], pieces)

    def test_intact_archive_needs_nothing(self):
        path = self.local()
        result = self.repair(path, MIRRORS["game"].url(SERVER.http))
        self.assertExit(result, 0)
        self.assertIn(b"plan: 0 pieces, 0 bytes to fetch, 0 files affected", result.stdout)
        self.assertIn(b"the archive is intact", result.stdout)

    def test_local_mirror_archive_as_the_source(self):
        path, _ = self.damaged_game()
        self.assertExit(self.repair(path, MIRRORS["game"].path), 0)
        self.assertRepaired(path)

    def test_a_source_that_fails_is_replaced_by_the_next(self):
        path, _ = self.damaged_game()
        result = self.repair(path, SERVER.http + "/nothing-here.qov", MIRRORS["game"].url(SERVER.http))
        self.assertExit(result, 0)
        self.assertIn(b"HTTP 404", result.stderr)
        self.assertRepaired(path)

    def test_redirects(self):
        path, _ = self.damaged_game()
        self.assertExit(self.repair(path, SERVER.http + "/hop1/game.qov"), 0)
        self.assertRepaired(path)
        path, _ = self.damaged_game()
        result = self.repair(path, SERVER.http + "/loop/game.qov")
        self.assertExit(result, 2)
        self.assertIn(b"redirect", result.stderr.lower())
        # From https down to http is never followed.
        result = self.repair(path, SERVER.https + "/down/game.qov", extra=("--ca-file", SERVER.ca_file))
        self.assertExit(result, 2)
        self.assertIn(b"https to http", result.stderr)

    def test_credentials_stay_out_of_messages(self):
        path, _ = self.damaged_game()
        result = self.repair(path, "http://player:wrong-word@127.0.0.1:%d/private/game.qov" % SERVER.port)
        self.assertExit(result, 2)
        self.assertIn(b"HTTP 401", result.stderr)
        self.assertNotIn(b"wrong-word", result.stdout + result.stderr)
        self.assertNotIn(b"player", result.stdout + result.stderr)
        result = self.repair(path, "http://player:s3cret-word@127.0.0.1:%d/private/game.qov?token=abc" % SERVER.port)
        self.assertExit(result, 0)
        self.assertNotIn(b"s3cret", result.stdout + result.stderr)
        self.assertNotIn(b"token=abc", result.stdout + result.stderr)
        self.assertRepaired(path)

    @skip_under_emulator("a Windows program takes byte-range locks, not flock (the core's own test holds one)")
    def test_an_archive_another_repair_holds_is_refused(self):
        import fcntl
        path, _ = self.damaged_game()
        before = self.read(path)
        with open(path, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            result = self.repair(path, MIRRORS["game"].url(SERVER.http))
        self.assertExit(result, 2)
        self.assertIn(b"in use", result.stderr)
        self.assertEqual(self.read(path), before)


#-----------------------------------------------------------------------------
# Stop, kill, resume.


class StopAndResumeTest(RepairTestCase):
    def damaged_large(self):
        large = MIRRORS["large"]
        path = self.local("large")
        self.damage(path, large.data_pieces())
        return path, self.read(path)

    def start_slow(self, path):
        return subprocess.Popen(QOV + ["repair", path, "--from", MIRRORS["large"].url(SERVER.http),
                                 "--limit-rate", "600K", "--jobs", "2"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)

    def wait_for_pieces(self, path, before, at_least):
        """Waits until AT_LEAST damaged pieces have been written again."""
        large = MIRRORS["large"]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            now = self.read(path)
            done = sum(1 for p in large.data_pieces()
                       if now[p * PIECE:(p + 1) * PIECE] == large.piece(p))
            if done >= at_least:
                return done
            time.sleep(0.05)
        self.fail("the repair wrote no pieces")

    @skip_under_emulator("Wine has no console here to turn a signal into Ctrl-C")
    def test_ctrl_c_and_sigterm_stop_and_keep_every_verified_piece(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            path, before = self.damaged_large()
            process = self.start_slow(path)
            self.wait_for_pieces(path, before, 3)
            sent = time.monotonic()
            process.send_signal(sig)
            out, err = process.communicate(timeout=30)
            took = time.monotonic() - sent
            self.assertEqual(process.returncode, 130, err.decode())
            self.assertIn(b"stopped", out)
            self.assertLess(took, 5, "the stop took %.1f s" % took)
            self.assertOnlyVerifiedPieces(path, before, "large")
            bad = self.bad_pieces(path)
            self.assertTrue(0 < len(bad) < len(MIRRORS["large"].data_pieces()))

    def test_resume_after_kill_fetches_only_what_is_left(self):
        large = MIRRORS["large"]
        path, before = self.damaged_large()
        process = self.start_slow(path)
        self.wait_for_pieces(path, before, 4)
        process.kill()
        process.communicate()
        self.assertOnlyVerifiedPieces(path, before, "large")
        left = self.bad_pieces(path)
        self.assertTrue(0 < len(left) < len(large.data_pieces()))
        report = self.repair_json(path, large.url(SERVER.http) + "?again")
        self.assertEqual(report["result"]["outcome"], "repaired")
        self.assertEqual(report["plan"]["piece_list"], left)
        self.assertRepaired(path, "large")
        served = webmirror.served_bytes(SERVER.access_log(), "/large.qov?again")
        probe = 64 * 1024 + 172 + large.info["md5_table_size"]
        self.assertEqual(served, probe + len(left) * PIECE)


#-----------------------------------------------------------------------------
# Faults, through the fault proxy.


class FaultTest(RepairTestCase):
    def damaged(self, count=3):
        """The game archive with COUNT data pieces damaged, far apart (one
        request each)."""
        game = MIRRORS["game"]
        path = self.local()
        pieces = game.data_pieces()[::3][:count]
        self.damage(path, pieces)
        return path, pieces, self.read(path)

    def data_rule(self, fault, **params):
        """A rule for requests of pieces (not the probe's)."""
        info = MIRRORS["game"].info
        rule = {"fault": fault, "from": PIECE, "to": info["md5_table_pos"]}
        rule.update(params)
        return rule

    def proxied(self, rules, strip_validators=False):
        proxy = webmirror.FaultProxy(os.path.join(self.tmp, "proxy"), SERVER.port, rules, strip_validators)
        self.addCleanup(proxy.stop)
        return proxy.start()

    def repair_through(self, rules, expect=0, strip_validators=False, extra=()):
        path, pieces, before = self.damaged()
        proxy = self.proxied(rules, strip_validators)
        result = self.repair(path, proxy.url("/game.qov"), extra=extra)
        self.assertExit(result, expect)
        if expect == 0:
            self.assertRepaired(path)
        self.assertOnlyVerifiedPieces(path, before)
        return result, proxy, path, pieces

    def test_passing_faults_are_retried_until_repaired(self):
        cases = [
            ("reset", {"after": 1000}),
            ("reset", {"after": 0}),
            ("short", {"after": PIECE // 2}),
            ("flip", {"offset": 5000}),
            ("delay", {"seconds": 0.3}),
            ("status", {"code": 408}),
            ("status", {"code": 500}),
            ("status", {"code": 502}),
            ("status", {"code": 503}),
            ("status", {"code": 504}),
            ("status", {"code": 429, "retry_after": 1}),
        ]
        for fault, params in cases:
            with self.subTest(fault=fault, **params):
                started = time.monotonic()
                result, proxy, _, pieces = self.repair_through([self.data_rule(fault, **params)])
                faulted = [r for r in proxy.requests() if r["fault"] == fault]
                self.assertEqual(len(faulted), 1)
                if fault == "delay":
                    continue  # slow, not wrong: nothing to try again
                # The faulted range was asked for again.
                again = [r for r in proxy.requests() if r["range"] == faulted[0]["range"]]
                self.assertGreaterEqual(len(again), 2)
                self.assertIn(b"trying again", result.stderr)
                if "retry_after" in params:
                    self.assertGreaterEqual(time.monotonic() - started, 1.0)

    def test_a_stalled_transfer_is_given_up_after_the_timeout_and_retried(self):
        result, proxy, _, _ = self.repair_through([self.data_rule("stall", after=1000, seconds=4)],
                                                  extra=("--timeout", "1"))
        self.assertIn(b"trying again", result.stderr)

    def test_final_answers_end_the_source(self):
        for code in (404, 403, 410):
            with self.subTest(code=code):
                result, proxy, _, pieces = self.repair_through([self.data_rule("status", code=code, times=-1)],
                                                               expect=1)
                self.assertIn(("HTTP %d" % code).encode(), result.stderr)
                self.assertIn(b"127.0.0.1:%d/game.qov" % proxy.port, result.stderr)
                # No range was asked for twice: the answer is final.
                ranges = [r["range"] for r in proxy.requests() if r["fault"]]
                self.assertEqual(len(ranges), len(set(ranges)))

    def test_a_server_that_ignores_ranges_is_not_used(self):
        # Found while fetching pieces: those pieces are left, the address named.
        result, proxy, _, pieces = self.repair_through([self.data_rule("full200", times=-1)], expect=1)
        self.assertIn(b"does not serve ranges", result.stderr)
        self.assertIn(b"127.0.0.1:%d/game.qov" % proxy.port, result.stderr)
        # Found at the start: the source cannot be used at all.
        path, _, before = self.damaged()
        proxy = self.proxied([{"fault": "full200", "times": -1}])
        result = self.repair(path, proxy.url("/game.qov"))
        self.assertExit(result, 2)
        self.assertIn(b"does not serve ranges", result.stderr)
        self.assertEqual(self.read(path), before)

    def test_a_failed_range_is_tried_on_the_next_source(self):
        path, pieces, _ = self.damaged()
        proxy = self.proxied([self.data_rule("full200", times=-1)])
        result = self.repair(path, proxy.url("/game.qov"), MIRRORS["game"].url(SERVER.https),
                             extra=("--ca-file", SERVER.ca_file))
        self.assertExit(result, 0)
        self.assertIn(b"now come from " + MIRRORS["game"].url(SERVER.https).encode(), result.stderr)
        self.assertRepaired(path)

    def test_five_attempts_then_the_range_is_given_up(self):
        result, proxy, _, pieces = self.repair_through(
            [self.data_rule("status", code=503, retry_after=0, times=-1)], expect=1)
        per_range = {}
        for r in proxy.requests():
            if r["fault"]:
                per_range[r["range"]] = per_range.get(r["range"], 0) + 1
        self.assertEqual(sorted(per_range.values()), [5] * len(pieces))
        self.assertIn(b"giving up after 5 attempts", result.stderr)
        self.assertIn(("not repaired: %d pieces" % len(pieces)).encode(), result.stdout)

    def test_an_answer_larger_than_asked_is_refused(self):
        result, _, _, _ = self.repair_through([self.data_rule("bigger", extra=5000, times=-1)], expect=1)
        self.assertIn(b"announces", result.stderr)
        # Without a length, the body running on: not a byte past the range
        # is taken in.
        path, pieces, before = self.damaged()
        proxy = self.proxied([self.data_rule("overflow", extra=5000, times=-1)])
        report = self.repair_json(path, proxy.url("/game.qov"), expect=(0, 1))
        self.assertEqual(report["result"]["bytes_received"], report["result"]["bytes_stored"])
        self.assertLessEqual(report["result"]["bytes_received"], len(pieces) * PIECE)
        self.assertOnlyVerifiedPieces(path, before)

    @skip_under_emulator("Wine has no console here to turn a signal into Ctrl-C")
    def test_ctrl_c_during_a_stalled_transfer(self):
        path, pieces, before = self.damaged()
        proxy = self.proxied([self.data_rule("stall", after=3000, seconds=20, times=-1)])
        process = subprocess.Popen(QOV + ["repair", path, "--from", proxy.url("/game.qov")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        deadline = time.monotonic() + 10
        while not any(r["fault"] == "stall" for r in proxy.requests()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        took = time.monotonic() - sent
        self.assertEqual(process.returncode, 130, err.decode())
        self.assertLess(took, 5, "the stop took %.1f s" % took)
        self.assertOnlyVerifiedPieces(path, before)
        self.assertEqual(self.bad_pieces(path), pieces)

    def test_a_mirror_that_changes_under_the_repair_stops_it(self):
        other = MIRRORS["other"]
        # Another file from the second piece request on: its ETag and
        # Last-Modified differ; without them, its header does.
        for strip in (False, True):
            with self.subTest(strip_validators=strip):
                rules = [self.data_rule("change", path="/" + other.name, skip=1)]
                result, proxy, path, pieces = self.repair_through(rules, expect=2, strip_validators=strip,
                                                                  extra=("--jobs", "1"))
                self.assertIn(b"changed", result.stderr)
                # The piece fetched before the change was kept.
                self.assertEqual(len(self.bad_pieces(path)), len(pieces) - 1)

    def test_mixed_faults(self):
        rules = [self.data_rule("reset", after=3000),
                 self.data_rule("flip", offset=100, skip=1),
                 self.data_rule("status", code=503, retry_after=0, skip=1),
                 self.data_rule("short", after=700, skip=2)]
        result, proxy, _, _ = self.repair_through(rules)
        self.assertEqual({r["fault"] for r in proxy.requests() if r["fault"]}, {"reset", "flip", "status", "short"})


def main():
    global QOV
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    QOV = EMULATOR + [os.path.abspath(sys.argv.pop(1))]
    if shutil.which("nginx") is None or shutil.which("openssl") is None:
        print("nginx and openssl are needed (./run setup installs them)")
        return 1
    unittest.main(verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
