# Reference numbers of the OUTPUT and BLUP= data sets and of the MMEq and R tables, from base R
# (dense mixed-model equations), lme4 and nlme. Writes the data sets the cases read to data/
# and the expected numbers to reference/*.json. Run from the repository root:
#   Rscript tests/output/make_references.R
suppressPackageStartupMessages({
  library(jsonlite)
})
here <- "tests/output"
examples <- "examples/data"
write_json_file <- function(x, name) {
  writeLines(toJSON(x, digits = NA, auto_unbox = TRUE, null = "null", na = "null", pretty = TRUE),
             file.path(here, "reference", name))
}
# Byte-order levels, as the procedure orders formatted values.
byte_levels <- function(x) {
  old <- Sys.getlocale("LC_COLLATE")
  Sys.setlocale("LC_COLLATE", "C")
  on.exit(Sys.setlocale("LC_COLLATE", old))
  sort(unique(x))
}
indicators <- function(x, levels) sapply(levels, function(l) as.numeric(x == l))

# --- BLUP= ------------------------------------------------------------------------------------
# Oats sorted by Variety; per Variety: yield = Intercept + nitro (numeric CLASS, last level
# aliased) + Block (character CLASS) with the variances given: Block 200, residual 150. The
# solution of the dense equations [X'X/s, X'Z/s; Z'X/s, Z'Z/s + I/g] (X without its aliased
# column, whose estimate is 0).
oats <- read.csv(file.path(examples, "oats.csv"), stringsAsFactors = FALSE)
write.csv(oats[order(oats$nitro, oats$Block, oats$Variety), ], file.path(here, "data", "oats_by_nitro.csv"),
          row.names = FALSE, quote = FALSE)
oats <- oats[order(oats$Variety, oats$Block, oats$nitro), ]
write.csv(oats, file.path(here, "data", "oats_by_variety.csv"), row.names = FALSE, quote = FALSE)
g_block <- 200
s_resid <- 150
blocks <- byte_levels(oats$Block)
nitro <- sort(unique(oats$nitro))
groups <- list()
for (v in byte_levels(oats$Variety)) {
  d <- oats[oats$Variety == v, ]
  X <- cbind(1, indicators(d$nitro, nitro))
  keep <- c(1, 2, 3, 4)  # the last nitro column is aliased
  Z <- indicators(d$Block, blocks)
  Xk <- X[, keep]
  C <- rbind(cbind(crossprod(Xk), crossprod(Xk, Z)),
             cbind(crossprod(Z, Xk), crossprod(Z) + diag(s_resid / g_block, ncol(Z)))) / s_resid
  rhs <- c(crossprod(Xk, d$yield), crossprod(Z, d$yield)) / s_resid
  sol <- solve(C, rhs)
  b <- numeric(ncol(X))
  b[keep] <- sol[seq_along(keep)]
  u <- sol[-seq_along(keep)]
  rows <- list(list("BLUE", "Intercept", "", "._", b[1]))
  for (k in seq_along(nitro)) rows[[length(rows) + 1]] <- list("BLUE", "nitro", "", nitro[k], b[k + 1])
  for (k in seq_along(blocks)) rows[[length(rows) + 1]] <- list("BLUP", "Block", blocks[k], "._", u[k])
  groups[[length(groups) + 1]] <- list(Variety = v, rows = rows)
}
write_json_file(list(source = "base R: dense mixed-model equations, variances given",
                     columns = c("ParameterType", "Effect", "Block", "nitro", "Solution"),
                     groups = groups), "blup_oats_by_variety.json")
