# Fit times of the R peers on the data gside_bench writes: lme4 for the random intercept and
# slope (UN), nlme's gls for the REPEATED AR(1). Usage: Rscript peer_fits.R <folder>
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) > 0) args[1] else tempdir()
suppressPackageStartupMessages({ library(lme4); library(nlme) })

un <- read.csv(file.path(dir, "gside_un.csv"))
un$subject <- factor(un$subject)
t_un <- system.time(m <- lmer(y ~ x + (x | subject), data = un, REML = TRUE))[["elapsed"]]
cat(sprintf("lme4 UN fit: %.2f s, REML criterion %.6f\n", t_un, REMLcrit(m)))

ar <- read.csv(file.path(dir, "gside_ar1.csv"))
t_ar <- system.time(g <- gls(y ~ x, correlation = corAR1(form = ~ time | subject),
                             data = ar, method = "REML"))[["elapsed"]]
cat(sprintf("nlme gls AR(1) fit: %.2f s, -2 log L %.6f, rho %.6f, sigma^2 %.6f\n", t_ar, -2 * logLik(g),
            coef(g$modelStruct$corStruct, unconstrained = FALSE), g$sigma^2))
