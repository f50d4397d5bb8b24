package android.app;

/** Stand-in for the framework's activity: only its identity matters here. */
public class Activity {
    public Activity() {}
}
