"""Prints the text of a document for the model: Word, Excel, CSV/TSV, PDF or plain text.

Arguments: PATH [MAX_CHARS [SKIP_CHARS]]. The output is cut to MAX_CHARS (default 9000) after
skipping SKIP_CHARS, and ends with a line giving the total length, so that long documents can be
read part by part. Runs inside the assistant's embedded Python: it never calls sys.exit().
"""

import csv
import os
import sys

DEFAULT_MAX = 9000


def docx_text(path):
    from docx import Document

    doc = Document(path)
    parts = []
    body = doc.element.body
    # Paragraphs and tables in document order.
    for child in body.iterchildren():
        tag = child.tag.rsplit("}", 1)[-1]
        if tag == "p":
            from docx.text.paragraph import Paragraph

            para = Paragraph(child, doc)
            text = para.text.strip()
            if not text:
                continue
            style = (para.style.name or "") if para.style is not None else ""
            if style.startswith("Heading"):
                level = style.replace("Heading", "").strip()
                hashes = "#" * (int(level) if level.isdigit() else 1)
                parts.append(f"{hashes} {text}")
            else:
                parts.append(text)
        elif tag == "tbl":
            from docx.table import Table

            table = Table(child, doc)
            rows = []
            for row in table.rows:
                rows.append(" | ".join(cell.text.strip().replace("\n", " ") for cell in row.cells))
            parts.append("\n".join(rows))
    return "\n\n".join(parts)


def xlsx_text(path):
    from openpyxl import load_workbook

    wb = load_workbook(path, read_only=True, data_only=True)
    parts = []
    for ws in wb.worksheets:
        lines = [f"## Sheet: {ws.title}"]
        for row in ws.iter_rows(values_only=True):
            if row is None or all(v is None for v in row):
                continue
            cells = ["" if v is None else str(v) for v in row]
            while cells and cells[-1] == "":
                cells.pop()
            lines.append("\t".join(cells))
        parts.append("\n".join(lines))
    wb.close()
    return "\n\n".join(parts)


def csv_text(path, delimiter):
    with open(path, newline="", encoding="utf-8-sig", errors="replace") as f:
        return "\n".join("\t".join(row) for row in csv.reader(f, delimiter=delimiter))


def pdf_text(path):
    from pypdf import PdfReader

    reader = PdfReader(path)
    if reader.is_encrypted:
        try:
            reader.decrypt("")
        except Exception:
            return "(This PDF is encrypted; an unlocked copy is needed.)"
    parts = []
    for number, page in enumerate(reader.pages, start=1):
        try:
            text = (page.extract_text() or "").strip()
        except Exception as e:  # a damaged page must not hide the others
            text = f"(could not read this page: {e})"
        parts.append(f"--- page {number} ---\n{text if text else '(no text on this page: probably a scanned image)'}")
    return "\n\n".join(parts)


def plain_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


READERS = {
    ".docx": docx_text,
    ".xlsx": xlsx_text,
    ".xlsm": xlsx_text,
    ".csv": lambda p: csv_text(p, ","),
    ".tsv": lambda p: csv_text(p, "\t"),
    ".pdf": pdf_text,
}

PLAIN = {".txt", ".md", ".json", ".xml", ".html", ".htm", ".log", ".yaml", ".yml", ".ini", ".py"}


def main(argv):
    if not argv:
        print("Usage: extract_text.py PATH [MAX_CHARS [SKIP_CHARS]]")
        return
    path = os.path.abspath(os.path.expanduser(str(argv[0])))
    try:
        limit = int(argv[1]) if len(argv) > 1 else DEFAULT_MAX
        skip = int(argv[2]) if len(argv) > 2 else 0
    except ValueError:
        print("MAX_CHARS and SKIP_CHARS must be whole numbers")
        return
    if not os.path.isfile(path):
        print(f"File not found: {path}")
        return
    ext = os.path.splitext(path)[1].lower()
    reader = READERS.get(ext) or (plain_text if ext in PLAIN else None)
    if reader is None:
        print(f"Unsupported file type '{ext}'. Supported: {', '.join(sorted(set(READERS) | PLAIN))}")
        return
    try:
        text = reader(path)
    except ImportError as e:
        print(f"The library for {ext} files is missing in this Python runtime: {e}")
        return
    except Exception as e:
        print(f"Could not read {path}: {type(e).__name__}: {e}")
        return
    total = len(text)
    piece = text[max(skip, 0):max(skip, 0) + max(limit, 0)]
    print(piece)
    end = min(max(skip, 0) + len(piece), total)
    if end < total:
        print(f"[characters {max(skip, 0)}-{end} of {total}; to read on, pass {end} as the third argument]")
    else:
        print(f"[end of document, {total} characters]")


if __name__ == "__main__":
    main(sys.argv[1:])
