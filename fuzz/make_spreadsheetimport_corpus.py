#!/usr/bin/env python3
"""Writes the XLSX and ODS seeds of the spreadsheetimport target (the CSV
seeds are kept as they are): byte 0 chooses the user (bit 0: the writer) and
the format (bits 1-2: 0 CSV, 1 XLSX, 2 ODS), the file follows.
python3 fuzz/make_spreadsheetimport_corpus.py (from the repository root)."""
import io
import os
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "spreadsheetimport")
XLSX, ODS = 1 << 1, 2 << 1
WRITER = 1
NS = ' xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
ODS_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"')
FIXED = (1980, 1, 1, 0, 0, 0)


def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, stored in entries:
            info = zipfile.ZipInfo(name, FIXED)
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return out.getvalue()


def xlsx(sheet_data, shared=None, prologue='<?xml version="1.0"?>'):
    entries = [("xl/worksheets/sheet1.xml",
                prologue + "<worksheet" + NS + "><sheetData>" + sheet_data + "</sheetData></worksheet>", False)]
    if shared is not None:
        entries.append(("xl/sharedStrings.xml", "<sst" + NS + ">" + shared + "</sst>", False))
    return archive(entries)


def ods(rows, prologue='<?xml version="1.0"?>'):
    return archive([
        ("mimetype", "application/vnd.oasis.opendocument.spreadsheet", True),
        ("content.xml", prologue + "<office:document-content " + ODS_NS + "><office:body><office:spreadsheet>"
         '<table:table table:name="T">' + rows + "</table:table></office:spreadsheet></office:body>"
         "</office:document-content>", False)])


def cell(text):
    return '<table:table-cell office:value-type="string"><text:p>' + text + "</text:p></table:table-cell>"


ENTITY = '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
HEADER_SHARED = "<si><t>ObjectName</t></si><si><t>Address</t></si><si><t>one</t></si>"

CASES = {
    "xlsx_import": (WRITER | XLSX, xlsx(
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
        '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" t="inlineStr"><is><t>10.0.0.1</t></is></c></row>',
        HEADER_SHARED)),
    "xlsx_reader": (XLSX, xlsx('<row><c t="inlineStr"><is><t>ObjectName</t></is></c></row>')),
    "xlsx_bad_index": (WRITER | XLSX, xlsx('<row><c t="s"><v>9</v></c></row>', HEADER_SHARED)),
    "xlsx_formula": (WRITER | XLSX, xlsx('<row><c><f>1+1</f><v>2</v></c></row>')),
    "xlsx_entity": (WRITER | XLSX, xlsx('<row><c t="inlineStr"><is><t>&b;</t></is></c></row>', None, ENTITY)),
    "xlsx_out_of_order": (WRITER | XLSX, xlsx('<row r="2"><c r="C2"><v>1</v></c><c r="A2"><v>1</v></c></row>')),
    "xlsx_ratio_bomb": (WRITER | XLSX, archive([("xl/worksheets/sheet1.xml", " " * (1 << 20), False)])),
    "xlsx_dotdot": (WRITER | XLSX, archive([("xl/../xl/worksheets/sheet1.xml", "<worksheet/>", False)])),
    "ods_import": (WRITER | ODS, ods(
        "<table:table-row>" + cell("ObjectName") + cell("Address") + "</table:table-row>"
        "<table:table-row>" + cell("one") + cell("10.0.0.<text:s/>1") + "</table:table-row>"
        '<table:table-row table:number-rows-repeated="1048574"><table:table-cell '
        'table:number-columns-repeated="1024"/></table:table-row>')),
    "ods_repeat": (WRITER | ODS, ods(
        '<table:table-row table:number-rows-repeated="200000"><table:table-cell '
        'table:number-columns-repeated="300" office:value-type="string"><text:p>x</text:p>'
        "</table:table-cell></table:table-row>")),
    "ods_formula": (WRITER | ODS, ods('<table:table-row><table:table-cell table:formula="of:=1"/>'
                                      "</table:table-row>")),
    "ods_entity": (WRITER | ODS, ods("<table:table-row/>", ENTITY)),
    "ods_blanks": (WRITER | ODS, ods('<table:table-row><table:table-cell><text:p><text:s text:c="99999"/>'
                                     "</text:p></table:table-cell></table:table-row>")),
}

for name, (first, data) in CASES.items():
    with open(os.path.join(ROOT, name), "wb") as f:
        f.write(bytes([first]) + data)
