#!/usr/bin/env python3
"""Writes the reader fixtures that Debian's own tools produce into a folder.

Usage: make_reader_fixtures.py OUT_DIR [--bench]

Office files come from python-docx and openpyxl, zips with unsupported
entries from the zip program, PDFs from reportlab (Helvetica and an embedded
DejaVu Sans subset), qpdf (object streams, encryption) and pango-view (cairo:
subset TrueType fonts, kerned TJ arrays, CJK as two-byte codes). pdftotext
writes the reference text of each PDF. --bench adds the large benchmark
inputs.
"""
import os
import shutil
import subprocess
import sys

LATIN = (
    "The harbour pilots reported northerly gales near Skerryvore lighthouse. "
    "Cargo manifests listed 42 crates of marmalade, 17 barrels of linseed oil "
    "and a crate of astrolabes bound for Valparaiso. The quartermaster noted "
    "that the barometer fell sharply before midnight, and the crew reefed the "
    "mainsail twice. Breakfast was porridge with treacle; lunch was kedgeree."
)
CJK = "知识库检索系统支持中文文档的全文索引与向量搜索，每个汉字都是一个词。"


def run(*args, **kwargs):
    subprocess.run(list(args), check=True, **kwargs)


def font_file(family):
    out = subprocess.run(["fc-match", "-f", "%{file}", family], check=True,
                         capture_output=True, text=True).stdout
    return out.strip()


def make_docx(out):
    import docx
    doc = docx.Document()
    doc.add_heading("Zephyrine inventory", level=1)
    p = doc.add_paragraph()
    p.add_run("bold").bold = True
    p.add_run(" ")
    p.add_run("normal")
    p = doc.add_paragraph("before tab")
    p.add_run().add_tab()
    p.add_run("after tab")
    p.add_run().add_break()
    p.add_run("after break")
    table = doc.add_table(rows=2, cols=2)
    for r, row in enumerate([["Quillwort", "Saxifrage"], ["Bladderwrack", "Samphire"]]):
        for c, text in enumerate(row):
            table.cell(r, c).text = text
    doc.add_paragraph(LATIN)
    doc.save(os.path.join(out, "features.docx"))


def make_xlsx(out, name, rows=None):
    import openpyxl
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Ledger"
    if rows is None:
        sheet.append(["Item", "Qty", "Paid"])
        sheet.append(["Marmalade", 42, True])
        sheet.append(["Linseed", 17, False])
        sheet.append(["Astrolabe", 1.5, True])
        second = book.create_sheet("Crew")
        second.append(["Quartermaster", "Boatswain"])
    else:
        for r in range(rows):
            sheet.append([f"r{r}c{c} cell" for c in range(20)])
    book.save(os.path.join(out, name))


def make_bad_zips(out):
    work = os.path.join(out, "zipwork")
    os.makedirs(os.path.join(work, "word"), exist_ok=True)
    with open(os.path.join(work, "word", "document.xml"), "w") as f:
        # Long enough that zip compresses it instead of storing it.
        paragraph = "<w:p><w:r><w:t>secret words " + LATIN + "</w:t></w:r></w:p>"
        f.write('<w:document xmlns:w="urn:w"><w:body>' + paragraph * 20 +
                '</w:body></w:document>')
    for name, extra in [("encrypted.docx", ["-P", "password"]), ("bzip2.docx", ["-Z", "bzip2"])]:
        target = os.path.join(out, name)
        if os.path.exists(target):
            os.remove(target)
        run("zip", "-q", *extra, target, "word/document.xml", cwd=work)
    shutil.rmtree(work)


def make_reportlab(out, name, font, a85, pages=1):
    from reportlab import rl_config
    rl_config.useA85 = 1 if a85 else 0
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas
    face = "Helvetica"
    if font == "dejavu":
        from reportlab.pdfbase import pdfmetrics
        from reportlab.pdfbase.ttfonts import TTFont
        pdfmetrics.registerFont(TTFont("DejaVuSans", font_file("DejaVu Sans")))
        face = "DejaVuSans"
    c = canvas.Canvas(os.path.join(out, name), pagesize=A4)
    words = LATIN.split()
    for page in range(pages):
        c.setFont(face, 11)
        y = 800
        line = []
        for i, word in enumerate(words * (3 if pages > 1 else 1)):
            line.append(word)
            if len(line) == 9:
                c.drawString(50, y, " ".join(line))
                y -= 16
                line = []
        if line:
            c.drawString(50, y, " ".join(line))
        if font == "dejavu":
            c.drawString(50, y - 20, "Café déjà vu naïve façade")
        c.drawString(50, 40, f"page {page + 1}")
        c.showPage()
    c.save()


def make_pango(out, name, text, font):
    # The text goes through a file: a long one exceeds the argument limit.
    source = os.path.join(out, name + ".in")
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    run("pango-view", "--no-display", "--width=500", "--wrap=word", f"--font={font}",
        f"--output={os.path.join(out, name)}", source)
    os.remove(source)


def varied_text(words, seed):
    """Words of the Latin sample in a seeded random order, so that the large
    inputs do not compress to nothing."""
    import random
    rng = random.Random(seed)
    vocab = sorted(set(LATIN.replace(".", "").replace(",", "").replace(";", "").split()))
    vocab += [f"{w}{i}" for i, w in enumerate(vocab * 20)]
    return " ".join(rng.choice(vocab) for _ in range(words))


def make_bench_inputs(out):
    make_reportlab(out, "bench_300.pdf", "helvetica", a85=False, pages=300)
    run("qpdf", "--compress-streams=y", "--object-streams=generate",
        os.path.join(out, "bench_300.pdf"), os.path.join(out, "bench_300_qpdf.pdf"))
    make_pango(out, "bench_pango.pdf", varied_text(30000, 1), "DejaVu Sans 11")
    import docx
    doc = docx.Document()
    for i in range(8000):  # about 2 MB
        doc.add_paragraph(varied_text(100, 100 + i))
    doc.save(os.path.join(out, "bench.docx"))
    make_xlsx(out, "bench.xlsx", rows=5000)


def pdftotext(out, name):
    base = os.path.join(out, name)
    run("pdftotext", "-q", base, base + ".txt")


def main():
    out = sys.argv[1]
    bench = "--bench" in sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    make_docx(out)
    make_xlsx(out, "features.xlsx")
    make_bad_zips(out)
    make_reportlab(out, "helvetica.pdf", "helvetica", a85=False)
    make_reportlab(out, "dejavu.pdf", "dejavu", a85=False)
    make_reportlab(out, "ascii85.pdf", "helvetica", a85=True)
    run("qpdf", "--compress-streams=y", "--object-streams=generate",
        os.path.join(out, "helvetica.pdf"), os.path.join(out, "qpdf_objstreams.pdf"))
    run("qpdf", "--encrypt", "user", "owner", "256", "--",
        os.path.join(out, "helvetica.pdf"), os.path.join(out, "qpdf_encrypted.pdf"))
    make_pango(out, "pango_latin.pdf", LATIN, "DejaVu Sans 12")
    make_pango(out, "pango_cjk.pdf", CJK, "WenQuanYi Zen Hei 14")
    for name in ["helvetica.pdf", "dejavu.pdf", "qpdf_objstreams.pdf", "pango_latin.pdf",
                 "pango_cjk.pdf"]:
        pdftotext(out, name)
    if bench:
        make_bench_inputs(out)

if __name__ == "__main__":
    main()
