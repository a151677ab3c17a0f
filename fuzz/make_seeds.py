#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into corpus/<target>/. Run it again after a
change of a format; the fuzzers take it from there."""
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def text(value, size):
    raw = value.encode()
    return raw + b"\0" * (size - len(raw))


def image(components):
    """A packed image: 2048-byte header, 512-byte records, data."""
    meta_size = 512 * len(components)
    data_offset = 2048 + meta_size
    file_size = sum(len(c[2]) for c in components)
    header = bytearray(2048)
    header[0:8] = b"QZV.FW\0\0"
    header[8:72] = text("qzv-a1", 64)
    header[72:136] = text("Kv031", 64)
    header[136:200] = text("1.0.0", 64)
    header[200:264] = text("emmc", 64)
    header[268:332] = text("0", 64)
    struct.pack_into("<IIII", header, 332, 2048, meta_size, data_offset, file_size)
    records = b""
    body = b""
    offset = data_offset
    for name, attr, data in components:
        record = bytearray(512)
        record[0:8] = text("FWC", 8)
        record[8:72] = text(name, 64)
        record[72:136] = text(name.rsplit(".", 1)[-1], 64)
        struct.pack_into("<IIII", record, 136, offset, len(data), zlib.crc32(data), 0x80000000)
        record[152:512] = text(attr, 360)
        records += bytes(record)
        body += data
        offset += len(data)
    return bytes(header) + records + body


def image_seeds():
    put("fuzz_image", "two_components", image([("image.target.spl", "run", b"\x5a" * 300),
                                               ("image.target.os", "", b"\xa5" * 700)]))
    put("fuzz_image", "header_only", image([]))


class Device:
    """The device's side of a USB session: every packet the host sends is answered by a
    status wrapper, every packet it asks for is the data and then a status wrapper."""

    def __init__(self):
        self.tag = 0
        self.out = b""

    def csw(self):
        self.out += struct.pack("<4sIIB", b"USBS", self.tag, 0, 0)
        self.tag += 1

    def host_sends(self, packets=1):
        for _ in range(packets):
            self.csw()

    def host_asks(self, data):
        self.out += data
        self.csw()

    def response(self, length, status=0):
        head = struct.pack("<4sBBBBII", b"UPGC", 1, 1, 0, status, length, 0)
        self.host_asks(head)

    def query_u32(self, value):  # log size, block size, check value, results
        self.host_sends()
        self.response(4)
        self.host_asks(struct.pack("<I", value))

    def hwinfo(self, stage):
        info = bytearray(108)
        info[0:6] = b"HWINFO"
        info[40] = stage
        self.host_sends()
        self.response(108)
        self.host_asks(bytes(info))

    def log(self, text):
        self.query_u32(len(text))
        self.host_sends(2)  # header, length
        self.response(len(text))
        self.host_asks(text)

    def block(self):  # configuration or end block
        self.host_sends(3)
        self.response(0)

    def component(self, block, packets, executable):
        self.host_sends(2)  # header, record
        self.response(0)
        self.query_u32(block)
        self.host_sends(1)  # data start
        self.host_sends(packets)
        self.response(0)  # end of the data phase
        if not executable:
            for value in (0x12345678, 0, 0):  # check value, burn and run results
                self.query_u32(value)


def usb_seeds():
    # What the harness does: hardware information, the device log, then the upgrade of
    # its image (an executable spl of 700 bytes, an os of 3000 bytes), device log after
    # each component and at the end.
    d = Device()
    d.hwinfo(0)
    d.log(b"hello")
    d.hwinfo(0)
    d.component(512, 1, True)
    d.log(b"spl ok")
    d.hwinfo(1)
    d.block()  # configuration for the bootloader
    d.component(4096, 1, False)
    d.log(b"os ok")
    d.block()  # end
    d.log(b"done")
    put("fuzz_usb_replies", "whole_upgrade", d.out)
    d = Device()
    d.hwinfo(0)
    put("fuzz_usb_replies", "hwinfo_only", d.out)


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(blk, payload):
    if len(payload) == 1024:
        head = bytes([0x02, blk, blk ^ 0xFF])
    else:
        head = bytes([0x01, blk, blk ^ 0xFF, len(payload)])
    return head + payload + struct.pack(">H", crc16(payload))


def serial_seeds():
    put("fuzz_serial_receive", "status_wrapper", frame(1, struct.pack("<4sIIB", b"USBS", 7, 0, 0)))
    put("fuzz_serial_receive", "long_then_short",
        frame(1, bytes(range(256)) * 4) + frame(2, b"\x11" * 176) + frame(3, b"\x22" * 40))
    put("fuzz_serial_receive", "cancel", b"\x18")


def index_seeds():
    index = {"CurrentVersion": {
        "Kv012": {"fileURL": "https://downloads.korvane.example/Kv012.img",
                  "md5": "0cc175b9c0f1b6a831c399e269772661",
                  "downloadURL": "https://downloads.korvane.example/Kv012.img"},
        "Kv031": {"fileURL": "https://downloads.korvane.example/Kv031.img", "md5": ""}}}
    put("fuzz_firmware_index", "two_models", json.dumps(index, indent=1).encode())
    put("fuzz_firmware_index", "empty_object", b"{}")


def control_list_seeds():
    listed = {"WriteType": [{"id": "USB", "is_on": True}, {"id": "HID", "is_on": False}],
              "devices": [{"id": "Kv012", "is_on": True}, {"id": "Kv012", "is_on": False},
                          {"id": "Kv056"}, "Kv031", 7, {"id": "", "is_on": True}]}
    put("fuzz_control_list", "listed", json.dumps(listed, indent=1).encode())
    put("fuzz_control_list", "array", b'[{"id": "Kv012", "is_on": true}]')


def tool_output_seeds():
    # The first byte sets the chunk length, the second is the tool's exit status.
    put("fuzz_tool_output", "flash", b"\x07\x00"
        b"Upgrade fwc: image.target.spl, size 3000 ...\nSend the last 3072\n"
        b"Upgrade fwc: image.target.os, size 300000 ...\n\nBurn /tmp/fw.img successfully!\n")
    put("fuzz_tool_output", "not_ready", b"\x3f\x01"
        b"[ERROR ]: morvast()293:                           Open upg device failed.\n")
    put("fuzz_tool_output", "burn_failed", b"\x10\x01"
        b"Upgrade fwc: Burn successfully!, size 1 ...\n"
        b"[ERROR ]: image_do_upgrade()596:               Burn /tmp/fw.img failed!, ret -1\n")
    put("fuzz_tool_output", "programmer",
        b"COM: /dev/ttyS0;COM:/dev/ttyUSB1 ;device: IAP Bridge;\nSetProgress: 42\nNo USB IAP device!\n")


image_seeds()
usb_seeds()
serial_seeds()
index_seeds()
control_list_seeds()
tool_output_seeds()
