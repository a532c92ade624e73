#!/usr/bin/env python3
"""Writes fuzz seeds that amplify: small files whose streams or cells decode
to far more than their size, and filter chains in the input form of the
filter target (a count, the filters, predictor, columns and colours bytes,
then the data).

Usage: make_amplifying_seeds.py OUT_DIR
"""
import base64
import io
import os
import sys
import zipfile
import zlib


def stream(number, entries, data):
    return (b"%d 0 obj\n<< %s /Length %d >>\nstream\n" % (number, entries, len(data)) + data +
            b"\nendstream\nendobj\n")


def pdf(body):
    return b"%PDF-1.4\n" + body + b"trailer\n<< /Root 1 0 R >>\n%%EOF\n"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {}
    # A content stream inflating to 64 MiB.
    bomb = zlib.compress(b"BT (x) Tj ET " + b" " * (64 << 20), 9)
    seeds["amp_pdf_bomb.pdf"] = pdf(stream(4, b"/Filter /FlateDecode", bomb))
    # Many tiny streams behind one shared dictionary opener.
    tiny = zlib.compress(b"BT (tiny) Tj ET")
    seeds["amp_pdf_tiny_streams.pdf"] = (b"%PDF-1.4\n<< /Filter /FlateDecode " + b" " * 16000 +
                                         (b"stream\n" + tiny + b"\nendstream\n") * 2000)
    # An ASCII85 over Flate chain, as reportlab writes every stream.
    a85 = base64.a85encode(zlib.compress(b"BT /F1 12 Tf (chained) Tj ET")) + b"~>"
    seeds["amp_pdf_a85_flate.pdf"] = pdf(
        stream(4, b"/Filter [/ASCII85Decode /FlateDecode]", a85))
    # An XLSX whose 2,000 cells all point at one 4 MiB shared string.
    rows = "".join('<row r="%d"><c r="A%d" t="s"><v>0</v></c></row>' % (r, r)
                   for r in range(1, 2001))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/workbook.xml", '<workbook><sheets><sheet name="Big"/></sheets></workbook>')
        z.writestr("xl/sharedStrings.xml", "<sst><si><t>" + "h" * (4 << 20) + "</t></si></sst>")
        z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows +
                   "</sheetData></worksheet>")
    seeds["amp_xlsx_shared_string.xlsx"] = buffer.getvalue()
    # Filter target inputs: [count][filters...][predictor][columns][colours] data.
    text = b"BT (filtered) Tj ET " * 40
    seeds["filters_flate"] = bytes([1, 2, 0, 7, 0]) + zlib.compress(text)
    seeds["filters_a85_flate"] = bytes([2, 1, 2, 0, 7, 0]) + base64.a85encode(
        zlib.compress(text)) + b"~>"
    seeds["filters_hex_rl"] = bytes([2, 0, 4, 0, 7, 0]) + (bytes([127]) + text[:128]).hex().encode()
    rows_png = b"".join(b"\x02" + bytes(range(i, i + 16)) for i in range(32))
    seeds["filters_png_predictor"] = bytes([1, 2, 12, 15, 0]) + zlib.compress(rows_png)
    seeds["filters_flate_bomb"] = bytes([1, 2, 0, 7, 0]) + zlib.compress(b"\0" * (32 << 20), 9)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
