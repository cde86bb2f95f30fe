#!/usr/bin/env python3
"""Prints N port numbers of kind tcp|udp on 127.0.0.1 that were free a moment
ago, blank-separated: free_ports.py N tcp|udp. All are held until every one is
found, so that they differ."""

import socket
import sys

n, kind = int(sys.argv[1]), sys.argv[2]
socks = []
for _ in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
