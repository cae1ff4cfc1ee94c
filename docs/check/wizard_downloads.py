#!/usr/bin/env python3
"""Reads back what the walk of docs/setup-wizard.md downloaded, as a browser and a spreadsheet
would: the receipt page names a booking whose total is paid in full, and the day's takings hold
that amount with VAT on it (the rate the walk set), taxable amount and VAT adding up to the gross.
Run in the walk's folder; prints what is wrong and exits 1.

usage: wizard_downloads.py [FOLDER]"""
import csv
import html.parser
import os
import re
import sys


class Text(html.parser.HTMLParser):
    """The page's visible texts in order, without its styles and scripts."""

    def __init__(self):
        super().__init__()
        self.texts, self.hidden = [], 0

    def handle_starttag(self, tag, attrs):
        if tag in ('style', 'script'):
            self.hidden += 1

    def handle_endtag(self, tag):
        if tag in ('style', 'script'):
            self.hidden -= 1

    def handle_data(self, data):
        if not self.hidden and data.strip():
            self.texts.append(data.strip())


def cents(text):
    """Euro cents of an Italian amount such as "30,00 €" or "1.234,50"."""
    m = re.fullmatch(r'(-?[\d.]+),(\d\d)(?:\s*€)?', text.strip())
    if not m:
        raise ValueError('not an amount: %r' % text)
    return int(m.group(1).replace('.', '')) * 100 + int(m.group(2))


def after(texts, label):
    if label not in texts:
        raise ValueError('the receipt shows no %r' % label)
    return texts[texts.index(label) + 1]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else 'downloads'
    page = Text()
    with open(os.path.join(folder, 'receipt.html'), encoding='utf-8') as fh:
        page.feed(fh.read())
    texts = page.texts
    code = after(texts, 'Codice')
    if not re.fullmatch(r'[A-Z]+-\d{4}-\d{6}', code):
        raise ValueError('the receipt names no booking code: %r' % code)
    total, paid = cents(after(texts, 'Totale')), cents(after(texts, 'Pagato'))
    if total <= 0 or paid != total:
        raise ValueError('the receipt shows a total of %d cents and %d paid' % (total, paid))

    with open(os.path.join(folder, 'takings.csv'), encoding='utf-8-sig', newline='') as fh:
        rows = list(csv.DictReader(fh, delimiter=';'))
    totals = [r for r in rows if r['Chiave'] == 'total']
    if len(totals) != 1:
        raise ValueError('the takings have %d total rows' % len(totals))
    row = totals[0]
    gross, taxable, vat = cents(row['Lordo']), cents(row['Imponibile']), cents(row['IVA'])
    if gross != total:
        raise ValueError('the takings count %d cents, the receipt %d' % (gross, total))
    # The VAT the walk set, 22 %, included in the gross: a cent either way for the rounding of lines.
    if taxable + vat != gross or abs(vat - gross * 2200 / 12200) > 1:
        raise ValueError('the takings split %d cents into %d taxable and %d VAT, not at 22 %%'
                         % (gross, taxable, vat))
    print('wizard_downloads: receipt %s paid %d cents, in the takings with %d of VAT' % (code, paid, vat))


if __name__ == '__main__':
    try:
        main()
    except (OSError, ValueError, KeyError) as e:
        print('wizard_downloads: %s' % e)
        sys.exit(1)
