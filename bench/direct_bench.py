"""Runs build/direct_bench inside the end-to-end launcher's namespace, with
a raw TLS fixture on CKL's API host answering the container request:
    tests/e2e/launch.sh build/direct_bench bench/direct_bench.py"""
import os
import subprocess
import sys

from direct_lookup_netns import CKL_HOST, CONTAINER, NO_FOLLOW_UP_BODY, RawTLSServer, by_path, json_response

server = RawTLSServer(CKL_HOST, by_path({CONTAINER: json_response(NO_FOLLOW_UP_BODY)}))
try:
    sys.exit(subprocess.run([os.environ["QV_E2E_APP"]] + sys.argv[1:]).returncode)
finally:
    server.close()
