# Reference numbers of the statement-table runner tests (statement_tables_test.cpp): LS-means and
# DIFF=ANOM differences of a weighted fixed-effects model, from emmeans on lm(weights = w), the
# ANOM average weighted by 1 / (l (X'WX)^-1 l') as the weighted X'X gives them. Writes
# data/oats_weighted.csv and reference/anom_weighted.json. Run from the repository root:
#   Rscript tests/output/make_statement_references.R
suppressPackageStartupMessages({ library(emmeans); library(jsonlite) })
here <- "tests/output"
oats <- read.csv(file.path("examples", "data", "oats.csv"), stringsAsFactors = FALSE)
# Unbalanced (every seventh row left out) and weighted 1, 2, 3 in turn.
i <- seq_len(nrow(oats)) - 1
d <- oats[i %% 7 != 3, c("Block", "Variety", "nitro", "yield")]
d$w <- 1 + (i[i %% 7 != 3] %% 3)
write.csv(d, file.path(here, "data", "oats_weighted.csv"), row.names = FALSE, quote = FALSE)
for (v in c("Block", "Variety", "nitro")) d[[v]] <- factor(d[[v]], levels = sort(unique(d[[v]]), method = "radix"))
m <- lm(yield ~ Block + Variety + nitro, data = d, weights = w)
g <- emmeans(m, "Variety")
X <- model.matrix(m)
wt <- 1 / apply(g@linfct, 1, function(l) as.numeric(t(l) %*% solve(crossprod(X, d$w * X), l)))
a <- wt / sum(wt)
K <- diag(3) - matrix(a, 3, 3, byrow = TRUE)
s <- summary(g)
k <- summary(contrast(g, method = setNames(as.data.frame(t(K)), levels(d$Variety)), adjust = "none"))
rows <- function(est, se, df) lapply(seq_along(est), function(j)
  list(estimate = est[j], stderr = se[j], df = df, t_value = est[j] / se[j], probt = 2 * pt(-abs(est[j] / se[j]), df)))
writeLines(toJSON(list(source = sprintf("emmeans %s on lm(weights = w)", packageVersion("emmeans")),
                       levels = levels(d$Variety), lsmeans = rows(s$emmean, s$SE, m$df.residual),
                       anom = rows(k$estimate, k$SE, m$df.residual)),
                  digits = NA, auto_unbox = TRUE, pretty = TRUE),
           file.path(here, "reference", "anom_weighted.json"))
