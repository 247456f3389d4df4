#!/usr/bin/env python3
"""Prints the canonical JSON form of each TOML file as Python's tomllib reads it.

Usage: tomllib_canonical.py FILE...
Output: one JSON object mapping each file name (as given) to {"ok": value} or
{"error": message}. The value form is the one the differential test builds
from our own reader: tables as objects, arrays as lists, every scalar as
{"type": ..., "value": text}. Exits 3 when this Python has no tomllib.
"""
import datetime
import json
import math
import struct
import sys

try:
    import tomllib
except ImportError:
    sys.exit(3)


def _offset(tz_delta):
    minutes = int(tz_delta.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    minutes = abs(minutes)
    return f"{sign}{minutes // 60:02}:{minutes % 60:02}"


def canonical(value):
    if isinstance(value, dict):
        return {key: canonical(item) for key, item in value.items()}
    if isinstance(value, list):
        return [canonical(item) for item in value]
    if isinstance(value, bool):
        return {"type": "bool", "value": "true" if value else "false"}
    if isinstance(value, int):
        return {"type": "integer", "value": str(value)}
    if isinstance(value, float):
        if math.isnan(value):
            text = "nan"
        else:
            text = str(struct.unpack("<Q", struct.pack("<d", value))[0])
        return {"type": "float", "value": text}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, datetime.datetime):
        text = (f"{value.year:04}-{value.month:02}-{value.day:02}T"
                f"{value.hour:02}:{value.minute:02}:{value.second:02}.{value.microsecond:06}")
        if value.tzinfo is None:
            return {"type": "datetime-local", "value": text}
        return {"type": "datetime", "value": text + _offset(value.utcoffset())}
    if isinstance(value, datetime.date):
        return {"type": "date-local", "value": f"{value.year:04}-{value.month:02}-{value.day:02}"}
    if isinstance(value, datetime.time):
        return {"type": "time-local",
                "value": f"{value.hour:02}:{value.minute:02}:{value.second:02}.{value.microsecond:06}"}
    raise TypeError(f"unexpected value {value!r}")


def read(text):
    try:
        return {"ok": canonical(tomllib.loads(text))}
    except tomllib.TOMLDecodeError as error:
        return {"error": str(error)}


def main(paths):
    results = {}
    for path in paths:
        with open(path, "rb") as handle:
            data = handle.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            results[path] = {"error": f"invalid UTF-8: {error}"}
            continue
        results[path] = read(text)
    json.dump(results, sys.stdout, ensure_ascii=True, sort_keys=True)


if __name__ == "__main__":
    main(sys.argv[1:])
