#!/usr/bin/env -S /usr/bin/python3
"""Trains the default model that ships with vembakit and writes it as a zekt file.

    cmake --build build --target train_default_model

(or build convert_model and run this script with Debian's /usr/bin/python3).

Steps: read the King James Bible from Debian's bible-kjv packages, keep one chapter in twenty out
of training, learn a byte-level byte-pair vocabulary from the rest, train a small model of the
"vemba" architecture on it, measure its perplexity on the held-out chapters, and hand the weights
and the vocabulary to convert_model, which writes models/kjv-7m-q8_0.zekt. Next to it go
kjv-7m-q8_0.expected.json (the figures and token ids that vembakit's own tokenizer and decoding
must reproduce) and kjv-7m-q8_0.words.txt (the words of the training text).

Reproducibility: everything is seeded and torch runs single-process on a fixed number of
threads with deterministic algorithms, so a second run on the same machine and the same package
versions writes the same file byte for byte. Floating-point reductions in torch's CPU kernels
depend on the vector width and thread count, so another machine may train slightly different
weights; the held-out perplexity then agrees within one percent, which is what the figures in the
expected file are checked against.
"""

import os

THREADS = 4  # the machine is shared
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = str(THREADS)
# Threads that wait sleep, so torch's own threads and the matrix library's take turns.
os.environ["OMP_WAIT_POLICY"] = "PASSIVE"

import argparse
import hashlib
import json
import math
import subprocess
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpe  # noqa: E402
import kjv_corpus  # noqa: E402
import vemba_torch  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "kjv-7m-q8_0"

SPECIAL_TOKENS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
BOS = EOS = 0
EOT = 2
N_VOCAB = 4096

CHAT_TEMPLATE = ("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
                 "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}"
                 "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")

# Ids of these texts are written to the expected file for the runtime's tokenizer to match.
TOKENIZE_CASES = [
    "In the beginning God created the heaven and the earth.",
    "And God said, Let there be light: and there was light.\n",
    "The LORD is my shepherd; I shall not want.\n\nHe maketh me to lie down in green pastures.",
    "don't 'Re it's  two  spaces\tand a tab\n",
    "Numbers 12345 and 3:16, punctuation!? (yes) -- \"quoted\"",
    "na\u00efve caf\u00e9 \u2014 \u201cquotes\u201d \u65e5\u672c\u8a9e",
    "",
]
PROMPT = "And God said"

HPARAMS = dict(n_vocab=N_VOCAB, n_ctx=512, n_embd=256, n_layer=6, n_head=4, n_ff=704,
               rms_eps=1e-5, freq_base=10000.0)
TRAIN = dict(batch=8, steps=900, lr=2e-3, warmup=100, min_lr_ratio=0.1, weight_decay=0.1,
             betas=(0.9, 0.95), clip=1.0)


def log(msg):
    print(msg, flush=True)


def deb_version(pkg):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], check=True,
                          capture_output=True, text=True).stdout


def fnv1a64(pieces):
    h = 0xcbf29ce484222325
    for p in pieces:
        for b in p.encode("utf-8") + b"\xff":
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


# ---------------------------------------------------------------------------------------------
# Vocabulary

def build_vocabulary(train_text):
    base = [bpe.BYTE_TO_CHAR[b] for b in range(256)]
    known = set(SPECIAL_TOKENS) | set(base)
    merges = bpe.learn_merges(train_text, N_VOCAB - len(known), known)
    tokens = SPECIAL_TOKENS + base
    seen = set(tokens)
    for a, b in merges:
        if a + b not in seen:
            seen.add(a + b)
            tokens.append(a + b)
    if len(tokens) != N_VOCAB:
        raise RuntimeError("vocabulary has %d tokens, expected %d" % (len(tokens), N_VOCAB))
    types = [3] * len(SPECIAL_TOKENS) + [1] * (len(tokens) - len(SPECIAL_TOKENS))
    return tokens, types, merges


# ---------------------------------------------------------------------------------------------
# Training

def lr_at(step):
    t = TRAIN
    if step < t["warmup"]:
        return t["lr"] * (step + 1) / t["warmup"]
    p = (step - t["warmup"]) / max(1, t["steps"] - t["warmup"])
    return t["lr"] * (t["min_lr_ratio"] + (1 - t["min_lr_ratio"]) * 0.5 * (1 + math.cos(math.pi * p)))


def batch_of(ids, offsets, n_ctx):
    """Inputs [BOS] + w[:-1] and targets w for the windows w of n_ctx tokens at the offsets."""
    w = torch.stack([ids[o:o + n_ctx] for o in offsets.tolist()])
    x = torch.cat([torch.full((w.shape[0], 1), BOS, dtype=torch.long), w[:, :-1]], dim=1)
    return x, w


def train(model, train_ids, seed):
    cfg = model.cfg
    gen = torch.Generator().manual_seed(seed + 1)
    decay = [p for n, p in model.named_parameters() if p.dim() == 2]
    other = [p for n, p in model.named_parameters() if p.dim() != 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": TRAIN["weight_decay"]},
                             {"params": other, "weight_decay": 0.0}],
                            lr=TRAIN["lr"], betas=TRAIN["betas"])
    n = train_ids.numel() - cfg.n_ctx
    start = time.time()
    running = None
    for step in range(TRAIN["steps"]):
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        offsets = torch.randint(0, n, (TRAIN["batch"],), generator=gen)
        x, y = batch_of(train_ids, offsets, cfg.n_ctx)
        loss = F.cross_entropy(model(x).view(-1, cfg.n_vocab), y.view(-1))
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), TRAIN["clip"])
        opt.step()
        running = loss.item() if running is None else 0.95 * running + 0.05 * loss.item()
        if step % 50 == 0 or step == TRAIN["steps"] - 1:
            log("step %5d  loss %.4f  lr %.2e  %.0f s" % (step, running, lr_at(step), time.time() - start))
    return time.time() - start


# ---------------------------------------------------------------------------------------------
# Stored weights: what the file holds, turned back into f32

def f16_round(x):
    return x.astype(np.float16).astype(np.float32)


def q8_0_roundtrip(w):
    """The values a q8_0 block stores for w (rows of a multiple of 32 values): d = amax / 127 in
    half precision, codes rounded half away from zero, as the converter's quantizer does."""
    blocks = w.reshape(-1, 32).astype(np.float32)
    amax = np.abs(blocks).max(axis=1, keepdims=True)
    d = (amax / np.float32(127.0)).astype(np.float32)
    inv = np.where(d != 0, np.float32(1.0) / np.where(d != 0, d, 1), 0).astype(np.float32)
    v = (blocks * inv).astype(np.float32).astype(np.float64)
    q = np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5), -128, 127)
    return (q * f16_round(d)).astype(np.float32).reshape(w.shape)


def stored_type(tensor):
    """Matrices are stored as q8_0, the norm vectors as f32."""
    return "q8_0" if tensor.dim() == 2 else "f32"


def stored_model(model):
    """A copy of the model whose weights are those the file stores."""
    copy = vemba_torch.Model(model.cfg)
    copy.load_state_dict(model.state_dict())
    with torch.no_grad():
        for name, t in copy.named_weights():
            if stored_type(t) == "q8_0":
                t.copy_(torch.from_numpy(q8_0_roundtrip(t.detach().numpy())))
    copy.eval()
    return copy


# ---------------------------------------------------------------------------------------------
# Evaluation

def nll_sum(model, targets):
    """Sum of -log p(t[i]) with the logits of position i of [BOS] + t[:-1], for each target
    sequence (all of one length), and the number of scored tokens."""
    total = 0.0
    count = 0
    with torch.no_grad():
        for i in range(0, len(targets), 8):
            w = torch.stack(targets[i:i + 8])
            x = torch.cat([torch.full((w.shape[0], 1), BOS, dtype=torch.long), w[:, :-1]], dim=1)
            logits = model(x).double()
            lp = torch.log_softmax(logits, dim=-1)
            total += -lp.gather(-1, w[..., None]).sum().item()
            count += w.numel()
    return total, count


def heldout_perplexity(model, held_ids, n_ctx):
    windows = [held_ids[o:o + n_ctx] for o in range(0, held_ids.numel() - n_ctx + 1, n_ctx)]
    total, count = nll_sum(model, windows)
    return math.exp(total / count), count


def eval_windows(model, tok, held_text, n_windows, n_ctx):
    """The first lines of the held-out text cut into n_windows texts of whole lines, each at most
    n_ctx tokens, with their token ids and scores."""
    lines = held_text.splitlines(keepends=True)
    out = []
    k = 0
    for _ in range(n_windows):
        text = ""
        while k < len(lines) and len(tok.encode(text + lines[k])) <= n_ctx:
            text += lines[k]
            k += 1
        ids = tok.encode(text)
        total, count = nll_sum(model, [torch.tensor(ids)])
        out.append({"text": text, "ids": ids, "nll_sum": round(total, 6), "n_scored": count,
                    "perplexity": round(math.exp(total / count), 6),
                    "pieces": len(bpe.split_words(text)),
                    "pieces_fnv1a64": fnv1a64(bpe.to_byte_chars(w) for w in bpe.split_words(text))})
    return out


def greedy(model, ids, n_new):
    ids = list(ids)
    with torch.no_grad():
        for _ in range(n_new):
            ctx = ids[-model.cfg.n_ctx:]
            logits = model(torch.tensor([ctx]))[0, -1]
            ids.append(int(torch.argmax(logits)))
    return ids


# ---------------------------------------------------------------------------------------------
# Export

def export(model, tokens, types, merges, work):
    os.makedirs(work, exist_ok=True)
    cfg = model.cfg
    arch = "vemba"
    tensors = []
    chunks = []
    offset = 0
    for name, t in model.named_weights():
        a = t.detach().float().contiguous().numpy().astype("<f4")
        # The file lists extents innermost first: a torch matrix [rows, cols] is [cols, rows].
        tensors.append({"name": name, "shape": list(reversed(a.shape)), "type": stored_type(t),
                        "offset": offset})
        chunks.append(a.tobytes())
        offset += a.size
    md = [
        ("general.architecture", "str", arch),
        ("general.name", "str", "KJV 7M"),
        ("general.description", "str", "A small demonstration model trained by models/train.py on the "
                                        "King James Bible (public domain), as Debian's bible-kjv-text ships it."),
        ("general.file_type", "u32", 7),  # mostly q8_0
        ("general.quantization_version", "u32", 2),
        (arch + ".vocab_size", "u32", cfg.n_vocab),
        (arch + ".context_length", "u32", cfg.n_ctx),
        (arch + ".embedding_length", "u32", cfg.n_embd),
        (arch + ".feed_forward_length", "u32", cfg.n_ff),
        (arch + ".block_count", "u32", cfg.n_layer),
        (arch + ".attention.head_count", "u32", cfg.n_head),
        (arch + ".attention.head_count_kv", "u32", cfg.n_head),
        (arch + ".rope.dimension_count", "u32", cfg.head_dim),
        (arch + ".rope.freq_base", "f32", cfg.freq_base),
        (arch + ".attention.layer_norm_rms_epsilon", "f32", cfg.rms_eps),
        ("tokenizer.tezo.model", "str", "gpt2"),
        ("tokenizer.tezo.pre", "str", "gpt-2"),
        ("tokenizer.tezo.tokens", "arr_str", tokens),
        ("tokenizer.tezo.token_type", "arr_i32", types),
        ("tokenizer.tezo.merges", "arr_str", [a + " " + b for a, b in merges]),
        ("tokenizer.tezo.bos_token_id", "u32", BOS),
        ("tokenizer.tezo.eos_token_id", "u32", EOS),
        ("tokenizer.tezo.padding_token_id", "u32", EOS),
        ("tokenizer.tezo.eot_token_id", "u32", EOT),
        ("tokenizer.tezo.add_bos_token", "bool", True),
        ("tokenizer.tezo.add_eos_token", "bool", False),
        ("tokenizer.chat_template", "str", CHAT_TEMPLATE),
    ]
    manifest = {"metadata": [{"key": k, "type": ty, "value": v} for k, ty, v in md], "tensors": tensors}
    mpath = os.path.join(work, "manifest.json")
    wpath = os.path.join(work, "weights.f32")
    with open(mpath, "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False)
    with open(wpath, "wb") as f:
        for c in chunks:
            f.write(c)
    return mpath, wpath


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=20240527)
    ap.add_argument("--steps", type=int, default=TRAIN["steps"], help="training steps")
    ap.add_argument("--converter", default=os.path.join(REPO, "build", "bin", "convert_model"))
    ap.add_argument("--work", default=os.path.join(REPO, "build", "model-train"),
                    help="directory for the intermediate export")
    ap.add_argument("--out-dir", default=os.path.join(REPO, "models"),
                    help="where the model file and its companions go")
    ap.add_argument("--reuse-checkpoint", action="store_true",
                    help="skip training and export the weights the last run left in --work")
    args = ap.parse_args()
    TRAIN["steps"] = args.steps

    if not os.access(args.converter, os.X_OK):
        sys.exit("train.py: %s not found; build it first: cmake --build build --target convert_model"
                 % args.converter)
    bpe.self_test()

    torch.set_num_threads(THREADS)
    torch.set_num_interop_threads(1)
    torch.use_deterministic_algorithms(True)
    torch.manual_seed(args.seed)

    t0 = time.time()
    verses = kjv_corpus.read_verses()
    train_text, held_text = kjv_corpus.split_text(verses)
    tokens, types, merges = build_vocabulary(train_text)
    tok = bpe.Tokenizer(tokens, merges)
    train_list = tok.encode(train_text)
    held_list = tok.encode(held_text)
    for text, ids in ((train_text, train_list), (held_text, held_list)):
        if tok.decode(ids) != text:
            raise RuntimeError("the vocabulary does not round-trip the text")
    log("text: %d training bytes (%d tokens), %d held-out bytes (%d tokens); vocabulary in %.0f s"
        % (len(train_text), len(train_list), len(held_text), len(held_list), time.time() - t0))

    cfg = vemba_torch.Config(**HPARAMS)
    model = vemba_torch.Model(cfg)
    n_params = sum(p.numel() for p in model.parameters())
    log("model: %d parameters, %d steps of %d x %d tokens" % (n_params, TRAIN["steps"], TRAIN["batch"], cfg.n_ctx))
    train_ids = torch.tensor(train_list, dtype=torch.long)
    held_ids = torch.tensor(held_list, dtype=torch.long)
    checkpoint = os.path.join(args.work, "model.pt")
    if args.reuse_checkpoint:
        model.load_state_dict(torch.load(checkpoint))
        train_seconds = 0.0
    else:
        train_seconds = train(model, train_ids, args.seed)
        os.makedirs(args.work, exist_ok=True)
        torch.save(model.state_dict(), checkpoint)
    model.eval()

    ppl_f32, n_scored = heldout_perplexity(model, held_ids, cfg.n_ctx)
    stored = stored_model(model)
    ppl_stored, _ = heldout_perplexity(stored, held_ids, cfg.n_ctx)
    log("held-out perplexity: %.4f (trained weights), %.4f (stored weights), %d tokens scored"
        % (ppl_f32, ppl_stored, n_scored))

    prompt_ids = [BOS] + tok.encode(PROMPT)
    gen = greedy(stored, prompt_ids, 64)
    sample = tok.decode(gen, special_ids={BOS})
    log("greedy sample: %r" % sample)

    mpath, wpath = export(model, tokens, types, merges, args.work)
    out = os.path.join(args.out_dir, NAME + ".zekt")
    subprocess.run([args.converter, mpath, wpath, out], check=True)
    size = os.path.getsize(out)
    digest = sha256_of(out)
    log("wrote %s: %d bytes, sha256 %s" % (out, size, digest))

    words = sorted({w.strip().lower() for w in bpe.split_words(train_text) if w.strip().isalpha()})
    with open(os.path.join(args.out_dir, NAME + ".words.txt"), "w", encoding="utf-8") as f:
        f.write("".join(w + "\n" for w in words))

    expected = {
        "model": NAME + ".zekt",
        "sha256": digest,
        "size_bytes": size,
        "seed": args.seed,
        "packages": {p: deb_version(p) for p in ("bible-kjv", "bible-kjv-text", "python3-torch", "python3-numpy")},
        "hparams": HPARAMS,
        "training": {k: v for k, v in TRAIN.items()},
        "n_params": n_params,
        "special": {"bos": BOS, "eos": EOS, "eot": EOT, "add_bos": True, "add_eos": False},
        "tokenize": [{"text": t, "add_special": False, "parse_special": False, "ids": tok.encode(t),
                      "pieces": [bpe.to_byte_chars(w) for w in bpe.split_words(t)]} for t in TOKENIZE_CASES],
        "protocol": ("A target sequence t of n <= n_ctx tokens is scored by decoding [bos] + t[0 .. n-2] "
                     "and taking -log softmax(logits of position i)[t[i]] for every i; perplexity is "
                     "exp(sum / count)."),
        "heldout": {"text": ("`bible -f %s`, each line without its reference (up to the first space) and "
                             "ending in a line feed; the chapters numbered from 0 in book order; chapter k "
                             "held out when k %% %d == %d" % (kjv_corpus.WHOLE_TEXT, kjv_corpus.HELD_OUT_EVERY,
                                                             kjv_corpus.HELD_OUT_PHASE)),
                    "bytes": len(held_text), "tokens": len(held_list), "window": cfg.n_ctx,
                    "windows": "consecutive, non-overlapping; a last partial window is dropped",
                    "scored": n_scored,
                    "perplexity_trained_weights": round(ppl_f32, 6),
                    "perplexity_stored_weights": round(ppl_stored, 6)},
        "eval_windows": eval_windows(stored, tok, held_text, 3, cfg.n_ctx),
        "greedy": {"prompt": PROMPT, "prompt_ids": prompt_ids, "ids": gen, "text": sample,
                   "note": "from the stored weights in f32 arithmetic; the runtime's own rounding may "
                           "make a later token differ"},
    }
    with open(os.path.join(args.out_dir, NAME + ".expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, indent=1)
        f.write("\n")
    log("training took %.0f s; all done in %.0f s" % (train_seconds, time.time() - t0))


if __name__ == "__main__":
    main()
