#!/usr/bin/python3
"""Writes src/docs/testdata/small.xls, the XLS workbook of the document-text tests (needs xlwt)."""
import pathlib
import xlwt

book = xlwt.Workbook()
data = book.add_sheet("Data")
data.write(0, 0, 1)
data.write(0, 1, "x")
data.write(1, 0, 2.5)
data.write(1, 1, "true")
book.add_sheet("Empty")
out = pathlib.Path(__file__).resolve().parent.parent / "src" / "docs" / "testdata" / "small.xls"
book.save(str(out))
