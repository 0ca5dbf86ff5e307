"""Milliseconds from exec of the service to its first answered GET /health."""
import os
import socket
import subprocess
import sys
import tempfile
import time

binary, port, config = sys.argv[1], int(sys.argv[2]), sys.argv[3]
request = b"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
best = None
for _ in range(5):
    start = time.perf_counter()
    proc = subprocess.Popen([binary, f"-listen=127.0.0.1:{port}", f"-config={config}", "-update-on-start=false"],
                            stderr=subprocess.DEVNULL)
    try:
        deadline = start + 5
        while time.perf_counter() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(request)
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        elapsed = (time.perf_counter() - start) * 1000
                        best = elapsed if best is None else min(best, elapsed)
                        break
            except OSError:
                time.sleep(0.0002)
    finally:
        proc.terminate()
        proc.wait(timeout=15)
print(f"{best:.1f}" if best is not None else "n/a")
