# Writes the classic mixed-model data sets and the seeded synthetic ones of the peer
# validation suite as CSV files into tests/peers/data/. Run from the repository root:
#   Rscript tests/peers/make_data.R
# Factors are written as their labels; rows with a missing response are dropped.
suppressPackageStartupMessages({ library(lme4); library(nlme) })

out_dir <- file.path("tests", "peers", "data")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

write_set <- function(df, name) {
  df <- as.data.frame(df)
  stopifnot(all(grepl("^[A-Za-z_][A-Za-z0-9_]{0,31}$", names(df))))
  for (v in names(df)) {
    if (is.factor(df[[v]])) df[[v]] <- as.character(df[[v]])
    if (is.character(df[[v]])) stopifnot(!any(grepl("[,\"]", df[[v]])))
  }
  write.csv(df, file.path(out_dir, paste0(name, ".csv")), row.names = FALSE, quote = FALSE)
}

# Classic data sets, variables renamed only where a name is not valid here.
write_set(sleepstudy[, c("Subject", "Days", "Reaction")], "sleepstudy")
write_set(Dyestuff, "dyestuff")
write_set(Penicillin, "penicillin")
write_set(Pastes[, c("batch", "cask", "strength")], "pastes")
write_set(data.frame(Subject = as.character(Orthodont$Subject), Sex = Orthodont$Sex,
                     age = Orthodont$age, distance = Orthodont$distance), "orthodont")
write_set(data.frame(Worker = as.character(Machines$Worker), Machine = Machines$Machine,
                     score = Machines$score), "machines")
write_set(data.frame(Block = as.character(Oats$Block), Variety = Oats$Variety,
                     nitro = Oats$nitro, yield = Oats$yield), "oats")
write_set(data.frame(Rail = as.character(Rail$Rail), travel = Rail$travel), "rail")
write_set(data.frame(Subject = as.character(ergoStool$Subject), Type = ergoStool$Type,
                     effort = ergoStool$effort), "ergostool")
# Visit numbers the measurement times 1..11 so that a REPEATED effect can index them.
bw <- data.frame(Rat = as.character(BodyWeight$Rat), Diet = as.character(BodyWeight$Diet),
                 Time = BodyWeight$Time, weight = BodyWeight$weight)
bw$Visit <- match(bw$Time, sort(unique(bw$Time)))
write_set(bw, "bodyweight")

# Unbalanced split plot: whole plots A within blocks, subplots B; cells (A3,B4) and
# (A1,B2) in block 1 removed, and a few random rows dropped.
set.seed(20261214)
sp <- expand.grid(B = paste0("b", 1:4), A = paste0("a", 1:3), Block = paste0("r", 1:6))
sp <- sp[, c("Block", "A", "B")]
blk <- rnorm(6, sd = 2); wp <- rnorm(18, sd = 1.5)
sp$y <- 20 + blk[as.integer(factor(sp$Block))] +
  wp[(as.integer(factor(sp$Block)) - 1) * 3 + as.integer(factor(sp$A))] +
  c(0, 1, 2)[as.integer(factor(sp$A))] + c(0, -1, 0.5, 1.5)[as.integer(factor(sp$B))] +
  rnorm(nrow(sp), sd = 1)
sp <- sp[!(sp$A == "a3" & sp$B == "b4"), ]
sp <- sp[!(sp$Block == "r1" & sp$A == "a1" & sp$B == "b2"), ]
sp <- sp[-sample(nrow(sp), 5), ]
sp$y <- round(sp$y, 3)
write_set(sp, "splitplot_empty")

# Crossed subjects by items with 15% of the pairs missing.
set.seed(7)
cr <- expand.grid(item = sprintf("i%02d", 1:20), subj = sprintf("s%02d", 1:30))
cr <- cr[, c("subj", "item")]
cr$cond <- ifelse(as.integer(factor(cr$item)) %% 2 == 0, "even", "odd")
su <- rnorm(30, sd = 3); it <- rnorm(20, sd = 2)
cr$rt <- round(100 + su[as.integer(factor(cr$subj))] + it[as.integer(factor(cr$item))] +
  ifelse(cr$cond == "odd", 1.5, 0) + rnorm(nrow(cr), sd = 4), 3)
cr <- cr[-sample(nrow(cr), round(0.15 * nrow(cr))), ]
write_set(cr, "crossed")

# Sires nested in studs, unequal numbers of sires and of records.
set.seed(11)
rows <- list()
for (s in 1:12) {
  nsire <- 3 + s %% 4
  stud_eff <- rnorm(1, sd = 2)
  for (k in 1:nsire) {
    sire_eff <- rnorm(1, sd = 1.5)
    nrec <- 2 + (s + k) %% 5
    rows[[length(rows) + 1]] <- data.frame(stud = sprintf("st%02d", s), sire = sprintf("sr%d", k),
      gain = round(50 + stud_eff + sire_eff + rnorm(nrec, sd = 2.5), 3))
  }
}
write_set(do.call(rbind, rows), "nested")

# Repeated measures: 40 subjects in two treatments, 5 times, AR(1)-like errors with a
# subject effect, treatment-specific error scale, independent noise, about 6% of the
# measurements missing.
set.seed(5)
rm_rows <- list()
for (i in 1:40) {
  trt <- if (i <= 20) "A" else "B"
  e <- as.numeric(arima.sim(list(ar = 0.6), n = 5)) * if (trt == "A") 1.0 else 1.6
  rm_rows[[i]] <- data.frame(id = sprintf("p%02d", i), trt = trt, time = 1:5,
    y = round(10 + rnorm(1, sd = 1.2) + 0.4 * (1:5) + (trt == "B") * 0.8 + e + rnorm(5, sd = 1.2), 3))
}
rmd <- do.call(rbind, rm_rows)
rmd <- rmd[-sample(nrow(rmd), 12), ]
write_set(rmd, "repeated")

# One-way layout whose group means are made exactly equal: the REML estimate of the
# group variance is 0 (a boundary fit).
set.seed(3)
zv <- data.frame(grp = rep(paste0("g", 1:6), times = c(4, 5, 3, 6, 4, 5)))
zv$y <- rnorm(nrow(zv), sd = 2)
zv$y <- zv$y - ave(zv$y, zv$grp) + 30
zv$y <- round(zv$y, 6)
write_set(zv, "zero_variance")

# Animals b within herds a, with CLASS fixed effects constant within an animal (f2), within
# a herd (f5) and varying by record (f12), and a covariate: each CLASS effect has one
# aliased column beside the intercept.
set.seed(25)
herds <- 16; per_herd <- 8; n <- 1600
herd_eff <- rnorm(herds, sd = 2); animal_eff <- rnorm(herds * per_herd, sd = 1.5)
sex <- sample(0:1, herds * per_herd, replace = TRUE)
h <- sample(herds, n, replace = TRUE); k <- sample(per_herd, n, replace = TRUE)
animal <- (h - 1) * per_herd + k
nf <- data.frame(a = sprintf("H%02d", h), b = sprintf("B%d", k), f2 = paste0("S", sex[animal]),
                 f5 = paste0("T", (h - 1) %% 5), f12 = sprintf("U%02d", sample(12, n, replace = TRUE)),
                 x = round(runif(n), 4))
nf$y <- round(20 + 0.8 * sex[animal] + c(0, 0.5, -0.3, 1, 0.2)[(h - 1) %% 5 + 1] +
              0.05 * as.integer(substr(nf$f12, 2, 3)) + 1.5 * nf$x + herd_eff[h] +
              animal_eff[animal] + rnorm(n, sd = 3), 4)
write_set(nf, "nested_fixed")

# Operators crossed with blocks, three replicates: the operator variance is 0 at the REML
# optimum (a variance on its bound) though the data are not built to make it so.
set.seed(2)
ob <- expand.grid(rep = 1:3, op = paste0("o", 1:6), blk = sprintf("b%02d", 1:8))
be <- rnorm(8, sd = 2)
ob$y <- round(50 + be[as.integer(factor(ob$blk))] + rnorm(nrow(ob), sd = 3), 3)
write_set(ob[, c("blk", "op", "y")], "operators")

# Random intercepts and slopes drawn perfectly correlated: the REML correlation is 1.
set.seed(3)
sl <- expand.grid(t = 0:5, s = sprintf("s%02d", 1:14))
a <- rnorm(14, sd = 3)
sl$y <- round(20 + 1.5 * sl$t + a[as.integer(factor(sl$s))] * (1 + 0.3 * sl$t) + rnorm(nrow(sl), sd = 2.5), 3)
write_set(sl[, c("s", "t", "y")], "slopes")

# Patients within centres, four visits each, two treatments, correlated visits with unequal
# variances, centre and centre-by-treatment effects, about 8% of the visits missing.
set.seed(31)
cp <- list()
for (c in 1:8) {
  ce <- rnorm(1, sd = 1.5)
  ct <- rnorm(2, sd = 2)
  for (p in 1:6) {
    trt <- if (p %% 2) "A" else "B"
    e <- as.numeric(arima.sim(list(ar = 0.5), n = 4)) * c(1, 1.2, 1.4, 1.7)
    cp[[length(cp) + 1]] <- data.frame(centre = sprintf("c%d", c), patient = sprintf("p%d", p), trt = trt,
      visit = 1:4, y = round(30 + ce + ct[1 + (trt == "B")] + 0.6 * (1:4) + (trt == "B") * 1.1 + e +
                             rnorm(4, sd = 0.5), 3))
  }
}
cpd <- do.call(rbind, cp)
cpd <- cpd[-sample(nrow(cpd), 15), ]
write_set(cpd, "centres")

# Six hundred subjects over four times with first-order autoregressive errors, enough subjects
# for a pass over them to run in chunks: about 6% of the visits missing, and the records of
# every seventh subject written in reverse time order.
set.seed(47)
ms_rows <- list()
for (i in 1:600) {
  trt <- c("A", "B", "C")[1 + i %% 3]
  e <- as.numeric(arima.sim(list(ar = 0.55), n = 4)) * 1.3
  rows <- data.frame(subj = sprintf("s%03d", i), trt = trt, time = 1:4,
    y = round(20 + 0.5 * (1:4) + (trt == "B") * 0.9 - (trt == "C") * 0.4 + e, 3))
  if (i %% 7 == 0) rows <- rows[4:1, ]
  ms_rows[[i]] <- rows
}
msd <- do.call(rbind, ms_rows)
msd <- msd[-sample(nrow(msd), 150), ]
write_set(msd, "many_subjects")

# Oats with six yields missing: every variety-by-nitrogen cell keeps observations.
oats_missing <- data.frame(Block = as.character(Oats$Block), Variety = Oats$Variety,
                           nitro = Oats$nitro, yield = Oats$yield)
write_set(oats_missing[-c(3, 17, 26, 40, 51, 66), ], "oats_missing")

# Loblolly pines: heights of 14 seeds at six ages, complete. height_age adds 1000 x age, a
# response whose spread the fixed effects (a mean per age) take up.
write_set(data.frame(Seed = as.character(Loblolly$Seed), age = Loblolly$age, height = Loblolly$height,
                     height_age = Loblolly$height + 1000 * Loblolly$age), "loblolly")

# Files as R's write.csv writes them by default (without row names): every text quoted, a
# missing value a bare NA, the names R gives its columns.
write_r_set <- function(df, name) write.csv(df, file.path(out_dir, paste0(name, ".csv")), row.names = FALSE)

# Orthodont with three sexes and two subjects unknown: the rows are dropped, as by na.omit.
orthodont_na <- data.frame(Subject = as.character(Orthodont$Subject), Sex = as.character(Orthodont$Sex),
                           age = Orthodont$age, distance = Orthodont$distance)
orthodont_na$Sex[c(3, 50, 97)] <- NA
orthodont_na$Subject[c(10, 70)] <- NA
write_r_set(orthodont_na, "orthodont_na")

# lmerTest's ham, its response named Informed.liking.
suppressPackageStartupMessages(library(lmerTest))
write_r_set(ham, "ham")
