#!/usr/bin/env python3
"""Writes the seed corpora of the device-reply, report-descriptor and scenario
fuzz targets.

Each seed is a real reply (or a real scenario) laid out as the devices and the
simulators in nrdevicelib/sim put it on the wire, wrapped in the few bytes
each target reads first. A seed whose name starts with "refused-" reaches one
of the reader's refusals; every other seed is taken whole by the reader's main
path (FuzzSeedsTest checks both). Run it after changing a target's framing:

    python3 scripts/fuzz-seeds.py
"""

import json
import os
import shutil
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def le32(n):
    return struct.pack("<I", n)


def write_corpus(folder, seeds):
    path = os.path.join(ROOT, folder)
    if os.path.isdir(path):
        shutil.rmtree(path)
    os.makedirs(path)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


# ------------------------------------------------------------ MIDI status reply
# Two bytes first: the length the port reported beyond the copy (data[0] % 64
# more bytes when data[1] is odd), then the bytes copied.

MANUFACTURER = bytes([0x00, 0x01, 0x0C])
IDENTITY = bytes([0xF0, 0x7E, 0x7F, 0x06, 0x02]) + MANUFACTURER + bytes(
    [0x01, 0x00, 0x03, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF7])


def status(product, texts, end=b"\xF7", head=None):
    data = head if head is not None else bytes([0xF0]) + MANUFACTURER + bytes([product, 0x03, 0, 0, 0x06, 0x02])
    for t in texts:
        data += (t if isinstance(t, bytes) else t.encode()) + b"\0"
    return data + end


TREVO = ["Norvane M63 bootloader", "Version : 1.0.0.0.0", "M63 Firmware application", "Version : 1.2.3.4.0"]


def midi_seeds():
    copied = b"\0\0"
    seeds = {
        "identity": copied + IDENTITY,
        # As the simulated Trevo ViDEV answers: the bootloader image first.
        "trevo-bootloader-first": copied + status(0x11, TREVO),
        "quarion-control-app-first": copied + status(
            0x21, ["M62 application", "Version : 2.0.1.0.a", "M62 bootloader", "Version : 1.0.0.0.0"]),
        # The version forms: a letter, a zero build with a letter, a zero
        # build without one, and texts that hold no version.
        "version-letter": copied + status(0x11, ["M63 application", "Version : 1.2.3.4.b", "x", "y"]),
        "version-build-zero": copied + status(0x21, ["M62 application", "Version : 3.1.0.0.0", "x", "y"]),
        "version-three-fields": copied + status(0x11, ["M63 application", "Version : 1.2.3", "x", "y"]),
        "version-short": copied + status(0x11, ["M63 application", "Version", "x", "y"]),
        # The second image holds the version, and its text ends the reply
        # with no terminator and no F7.
        "bootloader-first-unterminated": copied + status(0x21, TREVO[:3], end=b"") + b"Version : 4.5.6.7.0",
        # The port reported 40 bytes more than it copied: the texts stop
        # within the copied bytes.
        "reported-past-copy": bytes([40, 1]) + status(0x11, TREVO)[:60],
        # A full 128-byte reply: the last text is cut at the buffer's end.
        "full-buffer": copied + status(0x11, ["A" * 30, "Version : 1.2.3.4.0", "B" * 30, "C" * 60])[:128],
        # A first name too short to hold "bootloader", and an upper-case letter.
        "short-name-upper-letter": copied + status(
            0x21, ["M62 app", "Version : 1.2.3.4.B", "M62 boot", "Version : 1.0.0.0.0"]),
        # Names in UTF-8 of every sequence length, and sequences cut short.
        "non-ascii-names": copied + status(0x11, ["M63 F\u00fcrmw\u00e4re \u20ac\U0001F3B8", "Version : 1.2.3.4.0",
                                                  b"\xc3 \xe2\x82 \xf0\x9f\x8e \xfb\x80 \xfd\x80 \xfe \x80",
                                                  "Version : 1.0.0.0.0"]),
        # Two texts only: the other two start past the reply and stay empty.
        "two-texts": copied + status(0x11, ["M63 application", "Version : 1.2.3.4.0"]),
        "refused-other-product": copied + status(0x31, TREVO),
        "refused-status-command": copied + status(0x11, TREVO, head=bytes(
            [0xF0, 0x00, 0x01, 0x0C, 0x11, 0x04, 0, 0, 0x06, 0x02])),
        "refused-status-sub-id": copied + status(0x11, TREVO, head=bytes(
            [0xF0, 0x00, 0x01, 0x0C, 0x11, 0x03, 0, 0, 0x07, 0x02])),
        # 17 bytes as the identity reply, each with one field that differs.
        "refused-identity-request": copied + IDENTITY[:4] + b"\x01" + IDENTITY[5:],
        "refused-identity-other-sub-id": copied + IDENTITY[:3] + b"\x07" + IDENTITY[4:],
        "refused-identity-other-manufacturer": copied + IDENTITY[:5] + bytes([0x00, 0x20, 0x32]) + IDENTITY[8:],
        "refused-other-manufacturer": copied + status(0x11, TREVO, head=bytes(
            [0xF0, 0x00, 0x20, 0x32, 0x11, 0x03, 0, 0, 0x06, 0x02])),
        "refused-not-status": copied + status(0x11, TREVO, head=bytes(
            [0xF0, 0x00, 0x01, 0x0C, 0x11, 0x03, 0, 0, 0x06, 0x01])),
        "refused-short": copied + bytes([0xF0, 0x00, 0x01, 0x0C, 0x11, 0x03, 0, 0, 0x06, 0x02, 0xF7]),
    }
    write_corpus("nrdevicelib/devices/fuzz/corpus/midi_status_reply", seeds)


# ------------------------------------------------------------- Quarion replies
# First byte: bits 0-2 the mode of the handshake (editor, librarian, device
# information, notification, update), bits 3-6 the mode the port then changes
# to (0 none, 1-5 the same list), bit 7 a port that fails once its bytes end.

EDITOR, LIBRARIAN, INFO, NOTIFICATION, UPDATE = range(5)
MODE_CODES = {EDITOR: 6, LIBRARIAN: 2, INFO: 5, NOTIFICATION: 4}


def quarion_control(mode, change=None, fail_at_end=False):
    return bytes([mode | ((change + 1) << 3 if change is not None else 0) | (0x80 if fail_at_end else 0)])


def mode_reply(mode):
    # As the simulated unit answers: no status, 4 bytes of payload, the code.
    return le32(0) + le32(4) + le32(MODE_CODES[mode])


def info_reply(version, sha):
    return le32(0) + le32(24) + bytes(16) + le32(version) + le32(sha)


VERSION_REPLY = le32(1) + le32(2) + bytes(2)


def quarion_seeds():
    seeds = {
        "editor": quarion_control(EDITOR) + mode_reply(EDITOR) + VERSION_REPLY,
        "librarian": quarion_control(LIBRARIAN) + mode_reply(LIBRARIAN) + VERSION_REPLY,
        "notification": quarion_control(NOTIFICATION) + mode_reply(NOTIFICATION) + VERSION_REPLY,
        "update": quarion_control(UPDATE) + VERSION_REPLY,
        # The information record's version forms: a blank letter with and
        # without a build, no letter, and a letter (with the SHA).
        "info-blank-letter": quarion_control(INFO) + info_reply(0x03200020, 0x1234) + VERSION_REPLY,
        "info-blank-letter-build": quarion_control(INFO) + info_reply(0x03200520, 0x1234) + VERSION_REPLY,
        "info-no-letter": quarion_control(INFO) + info_reply(0x03200100, 0) + VERSION_REPLY,
        "info-letter": quarion_control(INFO) + info_reply(0x03200161, 0xABCD) + VERSION_REPLY,
        # A reply as long as the buffer holds.
        "longest-reply": quarion_control(EDITOR) + le32(0) + le32(4088) + bytes(4088) + VERSION_REPLY,
        # Mode changes the port allows, each with the unit's second reply.
        "librarian-to-info": quarion_control(LIBRARIAN, INFO) + mode_reply(LIBRARIAN)
        + info_reply(0x03200161, 0x1234) + VERSION_REPLY,
        "info-to-update": quarion_control(INFO, UPDATE) + info_reply(0x01000020, 0) + VERSION_REPLY,
        "editor-to-editor": quarion_control(EDITOR, EDITOR) + mode_reply(EDITOR) + mode_reply(EDITOR)
        + VERSION_REPLY,
        "notification-to-notification": quarion_control(NOTIFICATION, NOTIFICATION) + mode_reply(NOTIFICATION)
        + mode_reply(NOTIFICATION) + VERSION_REPLY,
        # A version reply longer than the 56 bytes taken.
        "refused-update-long-version": quarion_control(UPDATE) + le32(1) + le32(60) + bytes(60),
        # Letter bytes that are no letter: a control byte and one past ASCII.
        "info-control-letter": quarion_control(INFO) + info_reply(0x03200101, 0x1234) + VERSION_REPLY,
        "info-high-letter": quarion_control(INFO) + info_reply(0x032001E9, 0x1234) + VERSION_REPLY,
        "refused-version-header-cut": quarion_control(UPDATE) + le32(1) + b"\x02",
        "refused-version-payload-cut": quarion_control(UPDATE) + le32(1) + le32(2) + b"\x00",
        "refused-change-reply-empty": quarion_control(LIBRARIAN, INFO) + mode_reply(LIBRARIAN) + le32(0) + le32(0),
        "refused-header-cut": quarion_control(EDITOR) + le32(0) + b"\x04\x00",
        "refused-empty": quarion_control(LIBRARIAN) + le32(0) + le32(0),
        "refused-too-long": quarion_control(INFO) + le32(0) + le32(4089) + bytes(16),
        "refused-payload-cut": quarion_control(EDITOR, None, True) + le32(0) + le32(5) + b"abc",
        "refused-info-to-notification": quarion_control(INFO, NOTIFICATION) + info_reply(0x01000020, 0)
        + mode_reply(NOTIFICATION) + VERSION_REPLY,
        "refused-editor-to-librarian": quarion_control(EDITOR, LIBRARIAN) + mode_reply(EDITOR) + VERSION_REPLY,
        "refused-update-version-length": quarion_control(UPDATE) + le32(1) + le32(3) + b"xyz",
        "refused-update-version-empty": quarion_control(UPDATE) + le32(1) + le32(0),
    }
    write_corpus("nrdevicelib/devices/fuzz/corpus/quarion_replies", seeds)


# --------------------------------------------------------------- Calvex status
# One byte per control transfer: kind % 6 is 0 the bytes that follow (as many
# as asked for), 1 an empty reply, 2 a time-out, 3 a count of kind / 6 bytes,
# 4 another failure, 5 a negative result.

WHOLE, EMPTY, TIMEOUT, COUNT, OTHER, NEGATIVE = range(6)


def whole(version):
    return bytes([WHOLE]) + le32(version)


def calvex_seeds():
    seeds = {
        # The version forms of both families: a letter, a build, neither,
        # and a build the Embrix form shows as two digits.
        "letter": whole(0x02010061),
        "build": whole(0x02013400),
        "no-build": whole(0x02010000),
        "embrix-build-digit": whole(0x02010300),
        # Letter bytes that are no letter: a control byte and one past ASCII.
        "control-letter": whole(0x02010001),
        "high-letter": whole(0x020134E9),
        # Retries the policy rides out: empty replies (more than 10 are
        # traced), time-outs below the limit.
        "empty-replies": bytes([EMPTY] * 12) + whole(0x02100100),
        "timeouts": bytes([TIMEOUT] * 3) + whole(0x02100100),
        "refused-empty-budget": bytes([EMPTY] * 16),
        "refused-timeout-limit": bytes([TIMEOUT] * 4),
        "refused-partial": bytes([COUNT + 6 * 2]),
        "refused-count-past-length": bytes([COUNT + 6 * 5]),
        "refused-other-failure": bytes([OTHER]),
        "refused-negative": bytes([NEGATIVE + 6 * 3]),
        "refused-cut": bytes([WHOLE, 0x61, 0x01]),
    }
    write_corpus("nrdevicelib/devices/fuzz/corpus/calvex_status", seeds)


# ------------------------------------------------------ HID report descriptor


def count_item(prefix, n):
    if n <= 0xFF:
        return bytes([prefix | 1, n])
    if n <= 0xFFFF:
        return bytes([prefix | 2]) + struct.pack("<H", n)
    return bytes([prefix | 3]) + le32(n)


def vendor_descriptor(inp, out):
    # As the simulated HID units declare theirs.
    d = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08])
    d += count_item(0x94, inp) + bytes([0x09, 0x01, 0x81, 0x02])
    d += count_item(0x94, out) + bytes([0x09, 0x01, 0x91, 0x02, 0xC0])
    return d


def hid_seeds():
    seeds = {
        "vendor64": vendor_descriptor(64, 64),
        "vendor-two-byte-counts": vendor_descriptor(300, 4096),
        # Numbered reports; the sizes are per number.
        "numbered": bytes([0x85, 0x01, 0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x85, 0x02, 0x95, 0x20, 0x81, 0x02,
                           0x91, 0x02, 0xA4, 0xB4, 0xFE, 0x02, 0x00, 0x01, 0x02]),
        # Globals pushed and popped around a report of other sizes, with
        # four-byte items and a long item.
        "push-pop": bytes([0x75, 0x08, 0x95, 0x04, 0xA4, 0x77]) + le32(16) + bytes([0x97]) + le32(8)
        + bytes([0x81, 0x02, 0xB4, 0x91, 0x02, 0xFE, 0x00, 0x10]),
        # Long items between short ones, and items without data mid-way.
        "long-items-between": bytes([0xFE, 0x02, 0x00, 0xAA, 0xBB, 0x75, 0x08, 0xA1, 0x01, 0x95, 0x02, 0x81, 0x02,
                                     0xFE, 0x00, 0x01, 0xC0, 0x91, 0x02, 0xA0, 0xFE, 0x01, 0x02, 0x03]),
        "sixteen-pushes": bytes([0xA4] * 16 + [0xB4] * 16),
        "empty": b"",
        "refused-seventeen-pushes": bytes([0xA4] * 17),
        "refused-pop-first": bytes([0xB4]),
        "refused-report-id-zero": bytes([0x85, 0x00]),
        "refused-report-id-256": bytes([0x86, 0x00, 0x01]),
        "refused-report-too-large": vendor_descriptor(4097, 64),
        "refused-reports-add-up": bytes([0x75, 0x08, 0x96, 0x00, 0x08, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02]),
        "refused-item-cut": bytes([0x75, 0x08, 0x96, 0x00]),
        "refused-long-item-cut": bytes([0xFE, 0x08, 0x00, 0x01]),
    }
    write_corpus("nrdevicelib/ports/fuzz/corpus/hid_report_descriptor", seeds)


# -------------------------------------------------------------------- scenario


def scenario(*devices):
    return json.dumps({"devices": list(devices)})


def scenario_seeds():
    seeds = {
        "plain": scenario({"vendorId": "0x0E41", "productId": 20577, "location": "1-2.3", "name": "Sim",
                           "deviceClass": 255, "nameReadFails": False, "controlResults": [0, 4, -7]}),
        "calvex": scenario({"family": "Calvex", "model": "Calvex_75", "location": 1, "firmwareVersion": 33554688,
                            "dropAfterBytes": 100, "stall": False},
                           {"family": "Calvex", "productId": "0x5065", "vendorId": 3649, "location": "1-3",
                            "refuse": True, "checksumFailure": True}),
        "quarion": scenario({"family": "Quarion", "model": "floor", "location": "1-4", "firmwareVersion": "0x03200161",
                             "sha": 4660},
                            {"family": "Quarion", "productId": 16962, "vendorId": "0x0E41", "location": 7,
                             "refuse": True}),
        "midi": scenario({"family": "Trevo", "location": "1-5", "firstName": "Norvane M63 bootloader",
                          "firstVersion": "Version : 1.0.0.0.0", "secondName": "M63 Firmware application",
                          "secondVersion": "Version : 1.2.3.4.0", "versionAfterUpdate": "Version : 1.2.4.0.0",
                          "handshake": True, "answersIdentity": False, "waitBeforeHeaderAck": True},
                         {"family": "QuarionControl", "location": 6}),
        "skylet-receiver": scenario({"family": "SkyletRx", "model": "T5", "location": "1-7", "appVersion": "0x0206",
                                     "bootloaderVersion": 256, "checksum": "crc", "logicVersion": "1.2.3",
                                     "logicVersionAfterUpdate": "1.2.3a", "needsUpdate": True,
                                     "reenumerateOnEnter": True, "reenumerateOnExit": True,
                                     "dropAfterReports": 40, "returnAfterMs": 100},
                                    {"family": "SkyletRx", "productId": 22352, "location": 8, "checksum": "sum"}),
        "skylet-bridge": scenario({"family": "SkyletT3", "location": "1-8", "docked": True, "bootloader": False,
                                   "receiverVersion": [0, 9, 0, 32], "transmitterVersion": ["0x01", 2, 0, 97]},
                                  {"family": "SkyletTX88", "location": "1-9", "bootloader": True,
                                   "firmwareVersion": [1, 0, 0, 0], "cpldVersion": [0, 9, 0, 0]}),
        "every-family": scenario({"family": "Calvex", "model": "Calvex_RM90", "location": "1-2"},
                                 {"family": "Quarion", "model": "rack", "location": "1-4"},
                                 {"family": "Trevo", "location": "1-5"},
                                 {"family": "QuarionControl", "location": "1-6"},
                                 {"family": "SkyletRx", "model": "T6", "location": "1-7"},
                                 {"family": "SkyletT3", "location": "1-8"},
                                 {"family": "SkyletTX88", "location": "1-9"}),
        "refused-unknown-family": scenario({"family": "Quarion", "model": "rack", "location": "2-1"},
                                           {"family": "nope", "location": 1}),
        "refused-calvex-model": scenario({"family": "Calvex", "model": "Calvex_999", "location": 1}),
        "refused-quarion-product": scenario({"family": "Quarion", "productId": 1, "location": 1}),
        "refused-midi-text": scenario({"family": "Trevo", "location": 1, "firstName": "N" * 25}),
        "refused-skylet-logic-version": scenario({"family": "SkyletRx", "model": "T5", "location": 1,
                                                  "logicVersion": "1.2"}),
        "refused-skylet-checksum": scenario({"family": "SkyletRx", "model": "T5", "location": 1, "checksum": "md5"}),
        "refused-bridge-version": scenario({"family": "SkyletT3", "location": 1, "receiverVersion": [1, 2, 3]}),
        "refused-tx88-version": scenario({"family": "SkyletTX88", "location": 1, "cpldVersion": [1, 2, 3, 256]}),
        "refused-location": scenario({"family": "SkyletTX88", "location": "300-1"}),
        "refused-no-devices": json.dumps({"units": []}),
        "refused-not-an-object": scenario(7),
        "refused-too-many": scenario(*([{"family": "Trevo", "location": 1}] * 65)),
        # Numbers as decimal and hexadecimal texts of either case.
        "number-texts": scenario({"family": "Calvex", "model": "Embrix_FX", "location": "2-1.4.3",
                                  "firmwareVersion": "0xABCDef01", "dropAfterBytes": "4096"},
                                 {"vendorId": 3649, "productId": "0x5061", "location": "0x10203"}),
        # JSON the reader takes beside the keys: a repeated key, values of
        # every kind where nothing reads them, escapes.
        "json-forms": '{"devices": [{"family": "Trevo", "location": 1, "location": "1-5", "firstName": "N\\u00f6rvane\\n",'
        ' "unused": {"a": [1.5, -2, 18446744073709551615, null, true, [], {}], "b": "\\ud83c\\udfb8"}}],'
        ' "comment": "\\"quoted\\""}',
    }
    # Each family's refusals: a good entry with one field that does not fit.
    good = {"plain": {"vendorId": 3649, "productId": 1, "location": 1},
            "Calvex": {"family": "Calvex", "model": "Calvex_30", "location": 1},
            "Quarion": {"family": "Quarion", "model": "floor", "location": 1},
            "Trevo": {"family": "Trevo", "location": 1},
            "SkyletRx": {"family": "SkyletRx", "model": "T5", "location": 1},
            "SkyletT3": {"family": "SkyletT3", "location": 1},
            "SkyletTX88": {"family": "SkyletTX88", "location": 1}}
    misfits = [
        ("plain", {"vendorId": None}), ("plain", {"productId": 65536}), ("plain", {"location": "1-2.x"}),
        ("plain", {"deviceClass": 256}), ("plain", {"name": 5}), ("plain", {"controlResults": 5}),
        ("plain", {"controlResults": [70000]}), ("plain", {"controlResults": [-1001]}),
        ("Calvex", {"model": None}), ("Calvex", {"vendorId": "0x10000"}), ("Calvex", {"location": "256-1"}),
        ("Calvex", {"firmwareVersion": -1}), ("Calvex", {"dropAfterBytes": "0xZZ"}),
        ("Quarion", {"model": "desk"}), ("Quarion", {"vendorId": 1.5}), ("Quarion", {"location": []}),
        ("Quarion", {"firmwareVersion": 4294967296}), ("Quarion", {"sha": "12a"}),
        ("Trevo", {"location": "-1"}), ("Trevo", {"secondVersion": 5}),
        ("SkyletRx", {"model": "T7"}), ("SkyletRx", {"model": None}), ("SkyletRx", {"location": True}),
        ("SkyletRx", {"appVersion": 65536}), ("SkyletRx", {"bootloaderVersion": -1}),
        ("SkyletRx", {"logicVersionAfterUpdate": "1.2.3ab"}), ("SkyletRx", {"logicVersion": "1.256.0"}),
        ("SkyletRx", {"dropAfterReports": -1}), ("SkyletRx", {"dropAfterReports": 1, "returnAfterMs": 600001}),
        ("SkyletT3", {"location": "1-2-3"}), ("SkyletT3", {"transmitterVersion": [1, 2, 3, "x"]}),
        ("SkyletTX88", {"firmwareVersion": "1.0"}),
    ]
    for family, change in misfits:
        entry = dict(good[family])
        for key, value in change.items():
            if value is None:
                entry.pop(key, None)
            else:
                entry[key] = value
        name = "refused-%s-%s" % (family.lower(), "-".join(sorted(change)).lower())
        while name in seeds:
            name += "-again"
        seeds[name] = scenario(entry)
    write_corpus("nrdevicelib/sim/fuzz/corpus/scenario", seeds)


if __name__ == "__main__":
    midi_seeds()
    quarion_seeds()
    calvex_seeds()
    hid_seeds()
    scenario_seeds()
