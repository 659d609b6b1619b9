# Writes fixtures/level_texts.csv: CLASS values whose texts meet in one level (leading and
# trailing blanks, numbers that format alike, a 4.0 format, long texts for TRUNCATE=) with
# missing values among them. Run from tests/levelize: python3 make_level_texts.py
import random, csv
random.seed(46)
rows = []
chars = ['Q', '  Q', 'R', ' R', 'q', 'S ', ' S', 'Qq', '']
nums = ['0.3', '0.30000000000000004', '1', '1.0', '2', '2.00000000000000001', '']
rounds = ['0.7', '0.9', '1.3', '1.1', '2.4', '1.6', '.']
longs = ['alpha1', 'alpha2', 'beta1', 'beta22', 'be', ' alpha3', 'gamma']
for i in range(480):
    g = 1 + (i * 2 // 480)
    c = random.choice(chars) if random.random() > 0.03 else ''
    n = random.choice(nums) if random.random() > 0.03 else ''
    r = random.choice(rounds)
    t = random.choice(longs)
    s = 'S%02d' % random.randrange(12)
    x = round(random.uniform(0, 10), 3)
    y = round(5 + 0.3 * x + random.gauss(0, 1) + len(c.strip()) * 0.2, 4)
    rows.append([g, c, n, r, t, s, x, y])
with open('fixtures/level_texts.csv', 'w', newline='') as f:
    w = csv.writer(f, lineterminator='\n')
    w.writerow(['g', 'c', 'n', 'r', 't', 's', 'x', 'y'])
    for row in rows: w.writerow(row)
