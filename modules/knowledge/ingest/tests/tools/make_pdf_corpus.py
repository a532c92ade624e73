#!/usr/bin/env python3
"""Writes the PDF corpus of the reader's recall test into a folder.

Usage: make_pdf_corpus.py OUT_DIR

Each PDF comes from a real producer, as people make them: pdfTeX
(pdflatex, article class), groff through Ghostscript (groff -man -Tps |
ps2pdf), LibreOffice (soffice --headless --convert-to pdf of a DOCX), cairo
(pango-view), reportlab with its defaults and with an embedded TrueType font
(DejaVu Sans), and img2pdf of a PNG and of a JPEG page that pango-view
renders in DejaVu Sans. Beside each NAME.pdf lies NAME.ref.txt, its reference
text: pdftotext -layout of the file, or for the scans the text the page
shows. A producer that is not installed is listed in missing.txt and its
files are not made; scripts/setup.sh installs them all.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SAMPLE = [
    "The harbour pilots reported northerly gales near Skerryvore lighthouse.",
    "Cargo manifests listed forty crates of marmalade, seventeen barrels of linseed oil",
    "and a crate of astrolabes bound for Valparaiso. The quartermaster noted",
    "that the barometer fell sharply before midnight, and the crew reefed the",
    "mainsail twice. Breakfast was porridge with treacle; lunch was kedgeree.",
    "Officers found the fishing fleet sheltering in the fjord, waiting for the",
    "offshore wind to fall; the efficient skiffs floated beside the ruffled buoys.",
    "Afterwards the navigator charted shoals, reefs and whirlpools in his logbook.",
]
# Letters beyond one 256-code subset, so that reportlab writes several
# TrueType subsets whose codes overlap.
WIDE = [
    "Ελληνικά γράμματα: αλφάβητο, θάλασσα, ναυτικός, λιμάνι, ουρανός.",
    "Кириллица: корабль, море, маяк, ветер, штурман, гавань, парус.",
    "Česká slova: příliš žluťoučký kůň úpěl ďábelské ódy; Łódź, Gdańsk, Ørsted.",
]
SCAN = [
    "Quarterly harbour report",
    "Pilots counted seventeen vessels",
    "waiting outside the breakwater",
    "before the northerly gale eased.",
]


def run(*args, **kwargs):
    subprocess.run(list(args), check=True, **kwargs)


def have(program):
    return shutil.which(program) is not None


def have_module(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


def font_file(family):
    out = subprocess.run(["fc-match", "-f", "%{file}", family], check=True,
                         capture_output=True, text=True).stdout
    return out.strip()


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def make_latex(out, work):
    body = "\n\n".join(" ".join(SAMPLE[i:i + 4]) for i in range(0, len(SAMPLE), 4))
    write(os.path.join(work, "latex.tex"),
          "\\documentclass{article}\n\\begin{document}\n\\section{Harbour log}\n" + body +
          "\n\\end{document}\n")
    run("pdflatex", "-interaction=batchmode", "-halt-on-error", "latex.tex", cwd=work,
        stdout=subprocess.DEVNULL)
    shutil.copy(os.path.join(work, "latex.pdf"), os.path.join(out, "latex.pdf"))


def make_groff(out, work):
    page = ".TH HARBOUR 1\n.SH NAME\nharbour \\- the pilots' log\n.SH DESCRIPTION\n"
    page += "\n".join(SAMPLE) + "\n.PP\n" + " ".join(SAMPLE[:3]) + "\n"
    write(os.path.join(work, "harbour.1"), page)
    postscript = subprocess.run(["groff", "-man", "-Tps", os.path.join(work, "harbour.1")],
                                check=True, capture_output=True).stdout
    with open(os.path.join(work, "groff.ps"), "wb") as f:
        f.write(postscript)
    run("ps2pdf", os.path.join(work, "groff.ps"), os.path.join(out, "groff.pdf"))


def make_office(out, work):
    import docx
    doc = docx.Document()
    doc.add_heading("Harbour log", level=1)
    for line in SAMPLE + WIDE[2:]:
        doc.add_paragraph(line)
    doc.save(os.path.join(work, "office.docx"))
    profile = "file://" + os.path.join(work, "lo_profile")
    run("soffice", "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
        "--outdir", out, os.path.join(work, "office.docx"), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, timeout=240)


def make_pango(out, work, name, text, extra=()):
    source = os.path.join(work, name + ".in")
    write(source, text)
    run("pango-view", "--no-display", "--width=600", "--wrap=word", "--font=DejaVu Sans 14",
        *extra, "--output=" + os.path.join(out if name.endswith(".pdf") else work, name), source)


def make_reportlab(out, name, ttf):
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas
    face = "Helvetica"
    lines = list(SAMPLE)
    if ttf:
        from reportlab.pdfbase import pdfmetrics
        from reportlab.pdfbase.ttfonts import TTFont
        pdfmetrics.registerFont(TTFont("DejaVuSans", font_file("DejaVu Sans")))
        face = "DejaVuSans"
        lines += WIDE
    c = canvas.Canvas(os.path.join(out, name), pagesize=A4)
    c.setFont(face, 11)
    y = 800
    for line in lines:
        c.drawString(50, y, line)
        y -= 16
    c.showPage()
    c.save()


def make_scans(out, work):
    text = "\n".join(SCAN)
    make_pango(out, work, "scan.png", text, ("--dpi=200", "--margin=40"))
    png = os.path.join(work, "scan.png")
    run("img2pdf", png, "-o", os.path.join(out, "scan_png.pdf"))
    jpeg = os.path.join(work, "scan.jpg")
    run("convert", png, "-background", "white", "-alpha", "remove", "-quality", "92", jpeg)
    run("img2pdf", jpeg, "-o", os.path.join(out, "scan_jpeg.pdf"))
    for name in ["scan_png", "scan_jpeg"]:
        write(os.path.join(out, name + ".ref.txt"), text + "\n")


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    missing = []
    makers = [
        (["pdflatex"], [], lambda w: make_latex(out, w), ["latex"]),
        (["groff", "ps2pdf"], [], lambda w: make_groff(out, w), ["groff"]),
        (["soffice"], ["docx"], lambda w: make_office(out, w), ["office"]),
        (["pango-view"], [], lambda w: make_pango(out, w, "pango.pdf", "\n\n".join(SAMPLE)),
         ["pango"]),
        ([], ["reportlab"], lambda w: make_reportlab(out, "reportlab.pdf", False), ["reportlab"]),
        (["fc-match"], ["reportlab"], lambda w: make_reportlab(out, "reportlab_ttf.pdf", True),
         ["reportlab_ttf"]),
        (["pango-view", "img2pdf", "convert"], [], lambda w: make_scans(out, w),
         ["scan_png", "scan_jpeg"]),
    ]
    for programs, modules, make, names in makers:
        absent = [p for p in programs if not have(p)] + [m for m in modules if not have_module(m)]
        if absent:
            missing += ["%s: %s not installed" % (n, ", ".join(absent)) for n in names]
            continue
        with tempfile.TemporaryDirectory() as work:
            make(work)
        for name in names:
            ref = os.path.join(out, name + ".ref.txt")
            if not os.path.exists(ref):
                run("pdftotext", "-q", "-layout", os.path.join(out, name + ".pdf"), ref)
    write(os.path.join(out, "missing.txt"), "".join(line + "\n" for line in missing))


if __name__ == "__main__":
    main()
