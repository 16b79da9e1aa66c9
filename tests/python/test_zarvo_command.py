"""The zarvo command: scan, inspect and doctor."""
import hashlib
import json
import os
import subprocess
import sys

import pytest

import pyzarvo
import rkcqf

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SAMPLES = sorted(os.path.join(ROOT, "samples", n) for n in os.listdir(os.path.join(ROOT, "samples")))


def zarvo(*args, stdin=None, env=None):
    full = dict(os.environ, **(env or {}))
    full.pop("ZARVO_DIAGNOSTICS", None)
    full["PYTHONPATH"] = os.pathsep.join(filter(None, [full.get("PYTHONPATH"), os.path.join(ROOT, "python")]))
    return subprocess.run([sys.executable, "-m", "zarvo_cli", *args], input=stdin, capture_output=True,
                          timeout=120, env=full)


def test_scan_json_is_one_document_that_json_tool_reads_and_stdout_holds_no_diagnostics():
    proc = zarvo("scan", "--json", *SAMPLES)
    assert proc.returncode == 0, proc.stderr
    tool = subprocess.run([sys.executable, "-m", "json.tool"], input=proc.stdout, capture_output=True)
    assert tool.returncode == 0, tool.stderr
    records = json.loads(proc.stdout)
    assert [r["input"] for r in records] == SAMPLES
    assert len(proc.stdout.splitlines()) == len(SAMPLES) + 2  # one object per line inside the array
    assert b"[INFO]" in proc.stderr


async def test_scan_reports_what_stream_process_finds(configured):
    proc = zarvo("scan", "--json", *SAMPLES)
    for record, path in zip(json.loads(proc.stdout), SAMPLES):
        mime = "application/json" if path.endswith(".json") else None
        results = await pyzarvo.stream_process(path, mime_type=mime)
        assert record["sha256"] == results.sha256.hex()
        assert record["fingerprints"] == len(results.fingerprints)
        if mime:
            assert record["json_values"] == sorted(k.decode() for k in results.json[-1])


def test_scan_goes_on_past_a_bad_input_and_fails_at_the_end(tmp_path):
    data = b"x" * 10000
    proc = zarvo("scan", "--json", "/nonexistent/file", str(tmp_path), "-", stdin=data)
    assert proc.returncode == 1
    records = json.loads(proc.stdout)
    assert [("error" in r) for r in records] == [True, True, False]
    assert records[2]["sha256"] == hashlib.sha256(data).hexdigest()
    assert b"/nonexistent/file" in proc.stderr and b"2 of 3 inputs failed" in proc.stderr


def test_quiet_silences_the_library_and_version_names_the_package():
    proc = zarvo("scan", "-q", SAMPLES[0])
    assert proc.returncode == 0 and proc.stderr == b""
    version = zarvo("--version")
    assert version.stdout.decode().split() == ["zarvo", __import__("importlib.metadata").metadata.version("pyzarvo")]


@pytest.fixture
def index_file(tmp_path):
    path = str(tmp_path / "good.ccqf")
    cqf = rkcqf.PyCQF()
    cqf.from_hashlist(path, [1, 2, 2, 7])
    cqf.close_file()
    return path


def test_inspect_shows_metadata_counts_and_tuples(index_file):
    proc = zarvo("inspect", "--json", "--dump", index_file)
    assert proc.returncode == 0, proc.stderr
    [record] = json.loads(proc.stdout)
    assert (record["nslots"], record["distinct"], record["total"]) == (4096, 3, 4)
    assert sorted(map(tuple, record["tuples"])) == [(1, 0, 1), (2, 0, 2), (7, 0, 1)]
    assert 0 < record["occupancy"] < 0.01
    text = zarvo("inspect", index_file)
    assert b"distinct             3" in text.stdout and b"occupancy" in text.stdout


@pytest.mark.parametrize("corrupt", [b"", b"not an index" * 100, "truncated"])
def test_inspect_reports_a_corrupt_file_and_fails(tmp_path, index_file, corrupt):
    bad = tmp_path / "bad.ccqf"
    if corrupt == "truncated":
        with open(index_file, "rb") as f:
            corrupt = f.read()[:600]
    bad.write_bytes(corrupt)
    proc = zarvo("inspect", str(bad), index_file)
    assert proc.returncode == 1
    assert b"bad.ccqf: not a readable index file" in proc.stderr
    assert b"different endian" not in proc.stderr  # only a file of the other byte order is blamed on it
    assert index_file.encode() in proc.stdout  # the good file after it is still shown


def test_doctor_healthy_service_and_database(fake_service, pg_server, tmp_path):
    env = {**pg_server.env(), "ENABLE_OBO": "1", "CQF_FILE_PATH": str(tmp_path), "DQZ_API_KEY": "test-key",
           "DQZ_ZARVO_HOST": fake_service.url}
    proc = zarvo("doctor", env=env)
    assert proc.returncode == 0, proc.stdout.decode() + proc.stderr.decode()
    assert f"OK   service {fake_service.url}: reachable" in proc.stdout.decode()
    assert all(f"OK   stored function {name}" in proc.stdout.decode()
               for name in ("request_obo", "response_obo", "original_call_terminated"))
    assert "[environment (POSTGRES_HOST)]" in proc.stdout.decode()
    assert pg_server.password not in proc.stdout.decode() and "test-key" not in proc.stdout.decode()


def test_doctor_broken_service_database_and_directory(pg_server, tmp_path):
    env = {**pg_server.env(), "POSTGRES_PASSWORD": "wrong-password", "ENABLE_OBO": "1",
           "CQF_ENABLE_CQF": "1", "CQF_FILE_PATH": str(tmp_path / "missing"),
           "DQZ_ZARVO_HOST": "http://127.0.0.1:9"}
    proc = zarvo("doctor", "--timeout", "2", env=env)
    out = proc.stdout.decode()
    assert proc.returncode == 1
    assert "FAIL service http://127.0.0.1:9: not reachable" in out
    assert "FAIL database" in out and "cannot connect" in out
    assert f"FAIL index directory {tmp_path / 'missing'}: does not exist" in out
    assert "wrong-password" not in out and "fix:" in out
    # Each failure once, with the server's words rather than a driver's field dict.
    assert out.count("password authentication failed") == 1 and "{'S'" not in out, out


def test_scan_obo_fails_when_no_decision_could_be_made(pg_server):
    proc = zarvo("scan", "--obo", SAMPLES[0], env={**pg_server.env(), "POSTGRES_PASSWORD": "wrong-password"})
    assert proc.returncode == 1
    assert b"no OBO decision could be made" in proc.stderr


def test_doctor_untrusted_tls_fails_and_ssl_cert_file_fixes_it(tmp_path):
    from conftest import start_fake_service

    service = start_fake_service(tls_dir=tmp_path)
    try:
        env = {"DQZ_ZARVO_HOST": service.url, "CQF_FILE_PATH": str(tmp_path)}
        broken = zarvo("doctor", env=env).stdout.decode()
        assert f"FAIL service {service.url}: TLS certificate not trusted" in broken
        healthy = zarvo("doctor", env={**env, "SSL_CERT_FILE": str(tmp_path / "ca.pem")}).stdout.decode()
        assert f"OK   service {service.url}: reachable, TLS certificate trusted" in healthy
    finally:
        service.stop()
