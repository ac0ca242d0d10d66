#!/usr/bin/env python3
"""Derives the malformed members of fuzz/corpus/snmp from the captured
requests beside them (snmpget, snmpgetnext, snmpbulkget, snmpbulkwalk, snmpset
and snmpwalk of Debian's snmp package, v1 and v2c, caught on a loopback UDP
socket). Run from the repository root."""
import os

CORPUS = "fuzz/corpus/snmp"


def read(name):
    with open(os.path.join(CORPUS, name), "rb") as f:
        return f.read()


def write(name, data):
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(data)


get = read("get_v2c_three")
assert get[0] == 0x30 and get[1] < 0x80
write("bad_truncated", get[:-1])
write("bad_trailing_byte", get + b"\x00")
write("bad_three_length_octets", b"\x30\x83\x00\x00" + bytes([get[1]]) + get[2:])
write("bad_version_2", get[:4] + b"\x02" + get[5:])
write("bad_empty_community", b"\x30" + bytes([get[1] - 6]) + get[2:5] + b"\x04\x00" + get[13:])
# The last binding's NULL value becomes a one-octet Counter64, every
# enclosing length (message, PDU, binding list, binding) one larger; all are
# short-form lengths in this request.
counter = bytearray(get[:-2] + b"\x46\x01\x01")
position = 13  # the PDU header
headers = [1, position + 1]
position += 2
for _ in range(3):  # request-id, error-status, error-index
    position += 2 + counter[position + 1]
headers.append(position + 1)  # the binding list
binding = position + 2
while binding + 2 + counter[binding + 1] < len(counter) - 1:
    binding += 2 + counter[binding + 1]
headers.append(binding + 1)  # the last binding
for at in headers:
    counter[at] += 1
write("bad_counter64_value", bytes(counter))
write("bad_unknown_pdu", get[:13] + b"\xa7" + get[14:])
