#!/usr/bin/python3
"""Independent reading of MIDI files with mido, printed in the canonical form the model tests print.

  mido_events.py tracks FILE    every event of every track: "<abs tick> ch|meta|sysex <hex>"
  mido_events.py channels FILE  channel messages grouped by channel, at their absolute ticks

End-of-track events are left out: where they stand is checked by the model's own tests."""
import sys

import mido


def hexs(values):
    return "".join("%02x" % v for v in values) or "-"


def meta_parts(msg):
    if msg.type == "unknown_meta":
        return msg.type_byte, list(msg.data)
    raw = msg.bytes()
    at = 2
    while raw[at] & 0x80:
        at += 1
    return raw[1], raw[at + 1:]


def tracks(mid):
    for index, track in enumerate(mid.tracks):
        print("track %d" % index)
        now = 0
        for msg in track:
            now += msg.time
            if msg.is_meta:
                if msg.type == "end_of_track":
                    continue
                kind, payload = meta_parts(msg)
                print("%d meta %02x %s" % (now, kind, hexs(payload)))
            elif msg.type == "sysex":
                print("%d sysex %s" % (now, hexs(msg.data)))
            else:
                print("%d ch %s" % (now, hexs(msg.bytes())))


def channels(mid):
    per_channel = {}
    for track in mid.tracks:
        now = 0
        for msg in track:
            now += msg.time
            if not msg.is_meta and msg.type != "sysex" and hasattr(msg, "channel"):
                per_channel.setdefault(msg.channel, []).append((now, hexs(msg.bytes())))
    for channel in sorted(per_channel):
        print("channel %d" % channel)
        for now, text in sorted(per_channel[channel], key=lambda e: e[0]):
            print("%d %s" % (now, text))


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    mid = mido.MidiFile(path)
    {"tracks": tracks, "channels": channels}[mode](mid)
