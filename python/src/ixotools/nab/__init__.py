"""The benchmark harness: a labelled corpus of series run through the
detection service's own road (ixo-nab), and the benchmark's scorer, whose
in-memory API (load_corpus, score_corpus) method research calls directly."""
from .corpus import CorpusError, CorpusSeries, load_corpus
from .scoring import PROFILES, CategoryResult, Profile, ProfileResult, score_corpus

__all__ = ["PROFILES", "CategoryResult", "CorpusError", "CorpusSeries", "Profile", "ProfileResult", "load_corpus",
           "score_corpus"]
