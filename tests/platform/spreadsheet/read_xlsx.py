"""Prints the cells of an .xlsx file's first worksheet, one a line:
row, column, kind (s text, n number, b boolean) and the value's UTF-8 bytes
in hex, separated by tabs. Exits non-zero when the file is not a workbook."""
import re
import sys
import xml.etree.ElementTree as ET
import zipfile

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


def position(ref):
    letters, digits = re.fullmatch(r"([A-Z]+)([0-9]+)", ref).groups()
    column = 0
    for letter in letters:
        column = column * 26 + ord(letter) - ord("A") + 1
    return int(digits), column


def main(path):
    with zipfile.ZipFile(path) as book:
        if book.testzip() is not None:
            sys.exit("corrupt member in " + path)
        names = set(book.namelist())
        for required in ("[Content_Types].xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"):
            if required not in names:
                sys.exit(required + " missing in " + path)
        shared = []
        if "xl/sharedStrings.xml" in names:
            root = ET.fromstring(book.read("xl/sharedStrings.xml"))
            for item in root.findall("m:si", NS):
                shared.append("".join(t.text or "" for t in item.iter("{%s}t" % NS["m"])))
        sheet = ET.fromstring(book.read("xl/worksheets/sheet1.xml"))
        for cell in sheet.iter("{%s}c" % NS["m"]):
            row, column = position(cell.get("r"))
            kind = cell.get("t", "n")
            value = cell.findtext("m:v", default="", namespaces=NS)
            if kind == "s":
                value = shared[int(value)]
            elif kind == "inlineStr":
                kind, value = "s", "".join(t.text or "" for t in cell.iter("{%s}t" % NS["m"]))
            print("%d\t%d\t%s\t%s" % (row, column, kind, value.encode("utf-8").hex()))


main(sys.argv[1])
