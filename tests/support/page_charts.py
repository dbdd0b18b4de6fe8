"""What the pages' charts hold, read from their markup."""

from html.parser import HTMLParser


class ChartShades(HTMLParser):
    """The episode shades of each chart of a page, in page order: `charts` holds per chart its
    title and its shades as (x from, x to)."""

    def __init__(self):
        super().__init__()
        self.charts = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "svg":
            self.charts.append({"title": a.get("aria-label", ""), "shades": []})
        elif tag == "rect" and a.get("class") == "episode":
            self.charts[-1]["shades"].append((float(a["x"]), float(a["x"]) + float(a["width"])))
