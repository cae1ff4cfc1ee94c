/*
 * Lets a test inspect a finished workbook from outside: ReadBack puts the bytes and a Python
 * script in a scratch directory, runs the script and parses the JSON it prints, and CellAt finds
 * one cell in that answer. The script opens the file twice, first as a plain zip for entries and
 * raw XML, then through openpyxl for sheets and cells.
 */
#pragma once
// Reads a workbook back with openpyxl (python3-openpyxl, run as Debian's interpreter), the reader
// most spreadsheet tooling builds on, and hands what it saw over as JSON.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "domain/notify/tools_testing.h"

namespace velmora::xlsx::testing {

// Only the first sheet's cells are listed, and cells without a value are left out. bool is tested
// before int because Python's bool is a subclass of int, so True would otherwise be reported as
// "int".
inline constexpr char kReadBack[] = R"PY(
import json, sys, zipfile, datetime
import openpyxl
path = sys.argv[1]
out = {"entries": [], "cells": [], "formulas": False}
with zipfile.ZipFile(path) as z:
    for i in z.infolist():
        out["entries"].append({"name": i.filename, "method": i.compress_type,
                               "dos": [i.date_time[3], i.date_time[4], i.date_time[5]], "dir": i.is_dir(),
                               "raw_date": (i.date_time[0], i.date_time[1], i.date_time[2]),
                               "date": datetime.date(*i.date_time[:3]).isoformat()
                                       if 1 <= i.date_time[1] <= 12 and i.date_time[2] >= 1 else "invalid"})
    sheet_xml = z.read("xl/worksheets/sheet1.xml").decode("utf-8")
    out["formulas"] = "<f>" in sheet_xml or "<f " in sheet_xml
    out["shared_strings"] = "xl/sharedStrings.xml" in z.namelist()
    out["workbook_xml"] = z.read("xl/workbook.xml").decode("utf-8")
wb = openpyxl.load_workbook(path)
out["sheets"] = wb.sheetnames
ws = wb.worksheets[0]
out["freeze"] = ws.freeze_panes
out["rows"] = ws.max_row
for row in ws.iter_rows():
    for c in row:
        if c.value is None:
            continue
        v = c.value
        if isinstance(v, datetime.datetime):
            kind, v = "date", v.date().isoformat()
        elif isinstance(v, bool):
            kind = "bool"
        elif isinstance(v, int):
            kind = "int"
        elif isinstance(v, float):
            kind = "float"
        else:
            kind = "text"
        out["cells"].append({"ref": c.coordinate, "kind": kind, "value": v, "format": c.number_format,
                             "bold": bool(c.font.b), "type": c.data_type})
print(json.dumps(out))
)PY";

// What openpyxl read from the workbook bytes; {"error": ...} when it could not.
inline nlohmann::json ReadBack(std::string_view workbook) {
  notify::testing::ScratchDir dir;
  const auto file = dir.Write("book.xlsx", workbook);
  const auto script = dir.Write("read.py", kReadBack);
  const auto r = notify::testing::RunTool("/usr/bin/python3 " + script + " " + file);
  // Any non-zero exit ends up here, a workbook that cannot be opened as much as an absent
  // openpyxl.
  if (r.Status != 0) return {{"error", "python3-openpyxl could not read it (scripts/setup installs it)"}};
  return nlohmann::json::parse(r.Output);
}

// The cell at ref in a ReadBack answer, or null.
inline nlohmann::json CellAt(const nlohmann::json& book, std::string_view ref) {
  // Needs a successful answer: an error answer has no "cells", and operator[] on a const json
  // requires the key to exist.
  for (const auto& c : book["cells"]) {
    if (c["ref"] == ref) return c;
  }
  return nullptr;
}

}  // namespace velmora::xlsx::testing
