"""What the pages' charts hold, read from their markup."""

from html.parser import HTMLParser


class ChartShades(HTMLParser):
    """The episode shades and limit crossings of each chart of a page, in page order: `charts`
    holds per chart its title, its shades as (x from, x to) and as (x, tip), and its crossing
    marks as (x, tip);
    `empty` the titles of the charts without a point."""

    def __init__(self):
        super().__init__()
        self.charts = []
        self.empty = []
        self._tip = None  # the crossing whose <title> is being read

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "svg":
            self.charts.append({"title": a.get("aria-label", ""), "shades": [], "tips": [], "crossings": []})
        elif tag == "rect" and a.get("class") == "episode":
            self.charts[-1]["shades"].append((float(a["x"]), float(a["x"]) + float(a["width"])))
            self._tip = [float(a["x"]), ""]
            self.charts[-1]["tips"].append(self._tip)
        elif tag == "p" and "empty-chart" in (a.get("class") or "").split():
            self.empty.append(a.get("title", ""))
        elif tag == "circle" and a.get("class") == "crossing":
            self._tip = [float(a["cx"]), ""]
            self.charts[-1]["crossings"].append(self._tip)

    def handle_data(self, data):
        if self._tip is not None:
            self._tip[1] += data

    def handle_endtag(self, tag):
        if tag in ("circle", "rect"):
            self._tip = None
