"""configure() against a real local service: the fetched document and its precedence."""
import os

import pytest

import pyzarvo
from conftest import run_python, start_fake_service

KEY = "test-key"


@pytest.fixture
def service(fake_service):
    fake_service.reset()
    yield fake_service
    fake_service.reset()
    pyzarvo.configure()


async def key_bits_in_use():
    """The chunker's key width, seen through the fingerprints it produces."""
    data = bytes(range(256)) * 40
    fps = await pyzarvo.process_ae(iter([data]))
    return max(fps).bit_length()


async def test_document_shapes_the_configuration(service):
    service.add_rules({"method": "GET", "path": "/v1/config", "times": None,
                       "json": {"RKCQF": {"keyBits": 12}}})
    assert pyzarvo.configure(api_key=KEY, zarvo_host=service.url) is True
    assert 8 < await key_bits_in_use() <= 12
    config_requests = service.requests("/v1/config")
    assert config_requests[-1]["headers"].get("Authorization") == f"Bearer {KEY}"


async def test_override_wins_over_document_and_environment_over_both(service, configured_with):
    service.add_rules({"method": "GET", "path": "/v1/config", "times": None,
                       "json": {"RKCQF": {"keyBits": 12}}})
    configured_with({"RKCQF": {"keyBits": 16}}, api_key=KEY, zarvo_host=[service.url])
    assert 12 < await key_bits_in_use() <= 16
    configured_with({"RKCQF": {"keyBits": 16}}, env={"CHUNKER_KEY_BITS": "10"}, api_key=KEY,
                    zarvo_host=[service.url])
    assert await key_bits_in_use() <= 10


def test_refused_key_falls_back_offline(service):
    proc = run_python(f"""
        import pyzarvo
        print(pyzarvo.configure(api_key="wrong", zarvo_host="{service.url}"))
    """)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "API credentials appear to be initialized but config retrieval failed: " in out
    assert "wrong" not in out
    assert out.splitlines()[-1] == "True"


def test_unreachable_hosts_fall_back_to_the_first(service):
    proc = run_python("""
        import pyzarvo
        print(pyzarvo.configure(api_key="k", zarvo_host=["http://127.0.0.1:1", "http://127.0.0.1:2"],
                                timeout_secs=1, max_retries=0))
    """)
    assert proc.returncode == 0, proc.stderr
    assert "[WARNING] No hosts responded to connectivity test, using first host: http://127.0.0.1:1" in proc.stdout
    assert proc.stdout.splitlines()[-1] == "True"


def test_environment_credentials_are_used_without_arguments(service):
    service.add_rules({"method": "GET", "path": "/v1/config", "times": None,
                       "json": {"dqz_genai_lib": {"processPipeline": {"enableCQF": True}}}})
    proc = run_python("""
        import pyzarvo
        print(pyzarvo.configure())
    """, env={"DQZ_API_KEY": KEY, "DQZ_ZARVO_HOST": service.url})
    assert proc.returncode == 0, proc.stderr
    assert "initialize: Zarvo API configuration initialized successfully." in proc.stdout
    assert "Operating in offline mode" not in proc.stdout
    assert any(r["path"] == "/v1/config" for r in service.requests())


def test_https_service_with_trusted_certificate(tmp_path):
    tls = start_fake_service(api_key=KEY, tls_dir=tmp_path)
    try:
        tls.add_rules({"method": "GET", "path": "/v1/config", "times": None, "json": {"RKCQF": {"keyBits": 9}}})
        code = f"""
            import asyncio, pyzarvo
            pyzarvo.configure(api_key="{KEY}", zarvo_host="{tls.url}")
            async def main():
                return await pyzarvo.process_ae(iter([bytes(range(256)) * 40]))
            fps = asyncio.run(main())
            print("BITS", max(fps).bit_length())
        """
        trusted = run_python(code, env={"SSL_CERT_FILE": str(tmp_path / "ca.pem")})
        assert trusted.returncode == 0, trusted.stderr
        assert int(trusted.stdout.split("BITS")[1]) <= 9
        untrusted = run_python(code, env={"SSL_CERT_FILE": "/nonexistent"})
        assert untrusted.returncode == 0, untrusted.stderr
        assert "config retrieval failed" in untrusted.stdout
        assert int(untrusted.stdout.split("BITS")[1]) > 9
    finally:
        tls.stop()


@pytest.mark.parametrize("invalid", [
    b"\xed\xa0\x80",      # a surrogate
    b"\xc0\xaf",          # an overlong form
    b"\xe0\x80\xaf",      # an overlong form
    b"\xf5\x80\x80\x80",  # a lead byte past U+10FFFF
    b"\x80",              # a lone continuation byte
    b"\xe2\x82",          # a sequence cut short at the end
], ids=["surrogate", "overlong-2", "overlong-3", "F5-lead", "lone-continuation", "truncated"])
def test_api_key_that_is_not_valid_unicode_counts_as_absent_everywhere(service, invalid):
    proc = run_python("""
        import pyzarvo
        print("RESULT", pyzarvo.configure())
    """, env={"DQZ_API_KEY": os.fsdecode(b"key-" + invalid), "DQZ_ZARVO_HOST": service.url})
    assert proc.returncode == 0, proc.stderr
    assert "No API credentials provided" in proc.stdout
    # Neither the host test nor the document fetch went out with the key.
    assert not [r for r in service.requests() if "Authorization" in r["headers"]]
