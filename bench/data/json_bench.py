# The Python side of Json_bench: best processor time of json.loads and
# json.dumps of the document in argv[1] over argv[2] rounds, printed as two
# numbers (seconds).
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
rounds = int(sys.argv[2])
best_loads = best_dumps = float("inf")
for _ in range(rounds):
    t = time.process_time(); v = json.loads(text); best_loads = min(best_loads, time.process_time() - t)
    t = time.process_time(); json.dumps(v); best_dumps = min(best_dumps, time.process_time() - t)
print(best_loads, best_dumps)
