"""Single HTTP requests to the servers under test, on fresh connections."""

from __future__ import annotations

import http.client
from typing import Optional

TIMEOUT = 60


def get_status(port: int, path: str, timeout: float = 2) -> Optional[int]:
    """The status of a GET, or None when nothing answers in time."""
    try:
        status, _ = read_all(port, path, timeout=timeout)
        return status
    except (OSError, http.client.HTTPException):
        return None


def read_all(port: int, path: str, timeout: float = TIMEOUT) -> tuple[int, int]:
    """GETs a path and reads its body to the end in chunks, as a browser
    would, without keeping it; returns the status and the body's length."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        length = 0
        while chunk := response.read(1 << 20):
            length += len(chunk)
        return response.status, length
    finally:
        connection.close()


def post_json(port: int, path: str, body: str) -> tuple[int, bytes]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        connection.request("POST", path, body=body.encode(), headers={"content-type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class KeepAliveGet:
    """GETs of one path over one kept-alive connection, as the browser app
    polls a document; a connection that fails is replaced on the next call."""

    def __init__(self, port: int, path: str, timeout: float = TIMEOUT):
        self.port, self.path, self.timeout = port, path, timeout
        self.connection: Optional[http.client.HTTPConnection] = None

    def __call__(self) -> bool:
        """Whether the answer was a 200, read to its end."""
        try:
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            self.connection.request("GET", self.path)
            response = self.connection.getresponse()
            response.read()
            return response.status == 200
        except (OSError, http.client.HTTPException):
            self.close()
            return False

    def close(self) -> None:
        if self.connection is not None:
            self.connection.close()
            self.connection = None
