package quenor.standin;

import java.lang.ref.WeakReference;
import java.util.AbstractMap;
import java.util.AbstractSet;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * A map whose iteration hands out a new entry object each time and, before each
 * entry, collects garbage and counts how many of the entries handed out before
 * are still reachable: native code that keeps a reference to every entry it has
 * seen shows here.
 */
public final class TrackedMap extends AbstractMap<String, String> {
    private final Map<String, String> inner;
    private final List<WeakReference<Object>> handedOut = new ArrayList<>();
    private int mostAlive;

    public TrackedMap(Map<String, String> inner) { this.inner = inner; }

    /** The most earlier entries found reachable when an entry was handed out. */
    public static int mostAlive() { return last == null ? -1 : last.mostAlive; }

    private static TrackedMap last;

    public static TrackedMap of(Map<String, String> inner) {
        last = new TrackedMap(inner);
        return last;
    }

    @Override
    public Set<Map.Entry<String, String>> entrySet() {
        return new AbstractSet<>() {
            @Override
            public int size() { return inner.size(); }

            @Override
            public Iterator<Map.Entry<String, String>> iterator() {
                Iterator<Map.Entry<String, String>> it = inner.entrySet().iterator();
                return new Iterator<>() {
                    @Override
                    public boolean hasNext() { return it.hasNext(); }

                    @Override
                    public Map.Entry<String, String> next() {
                        System.gc();
                        int alive = 0;
                        for (WeakReference<Object> ref : handedOut)
                            if (ref.get() != null) alive++;
                        mostAlive = Math.max(mostAlive, alive);
                        Map.Entry<String, String> entry = new AbstractMap.SimpleImmutableEntry<>(it.next());
                        handedOut.add(new WeakReference<>(entry));
                        return entry;
                    }
                };
            }
        };
    }
}
