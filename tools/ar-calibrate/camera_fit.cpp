// Least-squares fits of the camera model (Levenberg-Marquardt from OpenCV's
// calib3d, with a numeric Jacobian).
#include "tools/ar-calibrate/camera_fit.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/distortion.h"

namespace {

// Intrinsic parameters in the order fx, fy, cx, cy, distortion cx, cy, factor.
constexpr int kIntrinsics = 7;

// The solver works on a flat vector of doubles, and this turns its first seven entries into a
// camera. Any pose entries after them are ignored, so the same call serves both problem classes.
// The memset leaves the skew and every entry not assigned below at zero, and distortion[3] is the
// scale held at 1.
arCameraParam cameraFrom(const double* p, int width, int height)
{
    arCameraParam c;
    std::memset(&c, 0, sizeof c);
    c.width = width;
    c.height = height;
    c.matrix[0][0] = p[0];
    c.matrix[1][1] = p[1];
    c.matrix[0][2] = p[2];
    c.matrix[1][2] = p[3];
    c.matrix[2][2] = 1.0;
    c.distortion[0] = p[4];
    c.distortion[1] = p[5];
    c.distortion[2] = p[6];
    c.distortion[3] = 1.0;
    return c;
}

// Intrinsics started from an OpenCV camera matrix and its first radial term,
// the distortion centre on the principal point.
void intrinsicsFromOpenCv(const cv::Matx33d& K, const std::vector<double>& distortion, double* p)
{
    p[0] = K(0, 0);
    p[1] = K(1, 1);
    p[2] = K(0, 2);
    p[3] = K(1, 2);
    // The two centres coincide only at the start. They are separate parameters, so the solver may
    // move the distortion centre away from the principal point.
    p[4] = K(0, 2);
    p[5] = K(1, 2);
    // OpenCV pushes a point out by k1 r^2 in focal units; ours pulls it in by k / 1e8 r^2 in pixels.
    p[6] = distortion.empty() ? 0.0 : -distortion[0] / (K(0, 0) * K(0, 0)) * 1e8;
}

// Applies the camera matrix to get the ideal pixel, then the distortion to get the observed one.
// The point is in camera coordinates and its z must not be zero. With a focal length of 1000, a
// centre of 320, x = 0.1 and z = 2, ix is (100 + 640) / 2 = 370, that is 50 px right of the
// centre.
cv::Point2d observe(const arCameraParam& c, const cv::Point3d& cameraPoint)
{
    const double ix =
        (c.matrix[0][0] * cameraPoint.x + c.matrix[0][2] * cameraPoint.z) / cameraPoint.z;
    const double iy =
        (c.matrix[1][1] * cameraPoint.y + c.matrix[1][2] * cameraPoint.z) / cameraPoint.z;
    double ox, oy;
    arCameraIdealToObserved(c.distortion, ix, iy, &ox, &oy);
    return {ox, oy};
}

// Residuals of a parameter vector, and a forward-difference Jacobian.
class Problem : public cv::LMSolver::Callback {
public:
    // Fills r with count values, x and y differences alternating, model minus seen. The report
    // code reads them back in those pairs.
    virtual void residuals(const double* p, double* r) const = 0;
    // Number of residuals, two per point. The derived constructors set it, and compute() sizes the
    // error vector and the Jacobian rows from it.
    int count = 0;

    // Called by the solver with the current parameters. When it asks for no Jacobian, one
    // evaluation is enough; otherwise each of the n parameters costs one more. The parameters must
    // be doubles in one continuous block, because they are read through a plain pointer.
    bool compute(cv::InputArray paramIn, cv::OutputArray errOut,
                 cv::OutputArray jOut) const override
    {
        cv::Mat param = paramIn.getMat();
        const int n = param.rows * param.cols;
        errOut.create(count, 1, CV_64F);
        cv::Mat err = errOut.getMat();
        residuals(param.ptr<double>(), err.ptr<double>());
        if (!jOut.needed()) return true;
        jOut.create(count, n, CV_64F);
        cv::Mat J = jOut.getMat();
        // Work on a copy, so that the steps below do not disturb the solver's own vector.
        std::vector<double> p(param.ptr<double>(), param.ptr<double>() + n), r(count);
        for (int j = 0; j < n; j++) {
            const double keep = p[j];
            // The step scales with the parameter but does not drop below 1e-6: a focal length of
            // 1500 moves by 0.0015, a rotation component of 0.2 by 1e-6. A purely relative step
            // would be zero for a parameter that is zero, and the division below would fail.
            const double h = 1e-6 * std::max(1.0, std::fabs(keep));
            p[j] = keep + h;
            residuals(p.data(), r.data());
            // Put the saved value back instead of subtracting h, which could leave a rounding
            // error in the later columns.
            p[j] = keep;
            for (int i = 0; i < count; i++) J.at<double>(i, j) = (r[i] - err.at<double>(i)) / h;
        }
        return true;
    }
};

// Fits the intrinsics and the pose of every view together. The vector holds the seven intrinsics
// and then six numbers per view, rotation vector before translation.
class ViewsProblem : public Problem {
public:
    ViewsProblem(const std::vector<CameraFitView>& v, int w, int h) : views(v), width(w), height(h)
    {
        for (const CameraFitView& view : views) count += 2 * static_cast<int>(view.target.size());
    }
    void residuals(const double* p, double* r) const override
    {
        const arCameraParam c = cameraFrom(p, width, height);
        int k = 0;
        for (size_t v = 0; v < views.size(); v++) {
            // Pose v starts at 7 + 6 v, so view 2 begins at entry 19. cameraFitViews() fills the
            // vector in the same layout; change both together.
            const double* pose = p + kIntrinsics + 6 * v;
            const cv::Vec3d rvec(pose[0], pose[1], pose[2]), tvec(pose[3], pose[4], pose[5]);
            for (size_t i = 0; i < views[v].target.size(); i++) {
                const cv::Point2d o = cameraFitProject(c, rvec, tvec, views[v].target[i]);
                r[k++] = o.x - views[v].seen[i].x;
                r[k++] = o.y - views[v].seen[i].y;
            }
        }
    }
    // A reference, not a copy: the caller's views must outlive the problem.
    const std::vector<CameraFitView>& views;
    int width, height;
};

// Fits the seven intrinsics alone, with no poses, because the rays are already in camera
// coordinates. Ray i must belong to pixel i of seen.
class RaysProblem : public Problem {
public:
    RaysProblem(const std::vector<cv::Point2d>& r, const std::vector<cv::Point2d>& s, int w, int h)
        : rays(r), seen(s), width(w), height(h)
    {
        count = 2 * static_cast<int>(rays.size());
    }
    void residuals(const double* p, double* r) const override
    {
        const arCameraParam c = cameraFrom(p, width, height);
        for (size_t i = 0; i < rays.size(); i++) {
            // The rays are normalised coordinates x / z and y / z, hence the depth of 1.
            const cv::Point2d o = observe(c, {rays[i].x, rays[i].y, 1.0});
            r[2 * i] = o.x - seen[i].x;
            r[2 * i + 1] = o.y - seen[i].y;
        }
    }
    // Both vectors are held by reference and must outlive the solver run.
    const std::vector<cv::Point2d>& rays;
    const std::vector<cv::Point2d>& seen;
    int width, height;
};

// Runs the solver; the parameters are updated in place.
void solve(const cv::Ptr<Problem>& problem, cv::Mat& params)
{
    // At most 200 iterations, fewer when the changes fall below 1e-12. The iteration count from
    // run() is dropped; callers judge the fit by evaluating the residuals again. They read the
    // result through a pointer taken from params beforehand, so the matrix must keep its buffer.
    cv::Ptr<cv::LMSolver> solver = cv::LMSolver::create(problem, 200, 1e-12);
    solver->run(params);
}

}  // namespace

cv::Point2d cameraFitProject(const arCameraParam& camera, const cv::Vec3d& rvec,
                             const cv::Vec3d& tvec, const cv::Point3d& point)
{
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    // q is the point in camera coordinates. The target's unit cancels in the division by z, so it
    // sets the unit of tvec but does not affect the pixel.
    const cv::Vec3d q = R * cv::Vec3d(point.x, point.y, point.z) + tvec;
    return observe(camera, {q[0], q[1], q[2]});
}

// OpenCV's calibration supplies the start, the solver refines intrinsics and poses together, and
// the result is then checked for a well determined focal length. *camera is written only on
// success, while *report is already filled when that last check refuses the views.
int cameraFitViews(const std::vector<CameraFitView>& views, int width, int height,
                   arCameraParam* camera, CameraFitReport* report, std::string* why)
{
    if (views.size() < 3) {
        *why = "need at least 3 views of the target, have " + std::to_string(views.size());
        return -1;
    }
    std::vector<std::vector<cv::Point3f>> targets;
    std::vector<std::vector<cv::Point2f>> seen;
    for (const CameraFitView& v : views) {
        // The sizes must agree because residuals() reads seen[i] for every target index. Six
        // points give 12 residuals per view, so even three views bring 36 equations for 25
        // unknowns.
        if (v.target.size() < 6 || v.target.size() != v.seen.size()) {
            *why = "every view needs at least 6 target points";
            return -1;
        }
        targets.push_back(v.target);
        seen.push_back(v.seen);
    }

    // Start from OpenCV's own model with one radial term.
    cv::Matx33d K;
    std::vector<double> dist;
    std::vector<cv::Mat> rvecs, tvecs;
    try {
        // With k2, k3 and the tangential terms held at zero, k1 takes up all the distortion. It is
        // the one coefficient intrinsicsFromOpenCv() can carry over.
        cv::calibrateCamera(targets, seen, cv::Size(width, height), K, dist, rvecs, tvecs,
                            cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST);
    } catch (const cv::Exception& e) {
        *why = "the views do not determine a camera (" + e.msg + ")";
        return -1;
    }
    const int n = kIntrinsics + 6 * static_cast<int>(views.size());
    cv::Mat params(n, 1, CV_64F);
    double* p = params.ptr<double>();
    intrinsicsFromOpenCv(K, dist, p);
    for (size_t v = 0; v < views.size(); v++)
        for (int j = 0; j < 3; j++) {
            p[kIntrinsics + 6 * v + j] = rvecs[v].at<double>(j);
            p[kIntrinsics + 6 * v + 3 + j] = tvecs[v].at<double>(j);
        }

    cv::Ptr<ViewsProblem> problem = cv::makePtr<ViewsProblem>(views, width, height);
    solve(problem, params);

    // The solver does not hand back its residuals, so evaluate them once more at the solution.
    std::vector<double> r(problem->count);
    problem->residuals(p, r.data());
    double sum = 0.0;
    *report = CameraFitReport();
    size_t k = 0;
    for (const CameraFitView& v : views) {
        double viewSum = 0.0;
        for (size_t i = 0; i < v.target.size(); i++, k += 2) {
            // Squared distance of one point in pixels: 3 px off in x and 4 px in y count as 5 px.
            // k steps by two, in the order residuals() wrote the values.
            const double d2 = r[k] * r[k] + r[k + 1] * r[k + 1];
            viewSum += d2;
            report->worst = std::max(report->worst, std::sqrt(d2));
        }
        sum += viewSum;
        report->viewRms.push_back(std::sqrt(viewSum / v.target.size()));
    }
    // count / 2 is the number of points, so this is an error per point, not per coordinate.
    report->rms = std::sqrt(sum / (problem->count / 2));

    // How well the views pin the focal length down: its standard deviation
    // from the normal equations, with at least 0.1 px of noise assumed.
    cv::Mat err, J;
    problem->compute(params, err, J);
    cv::Mat cov;
    cv::invert(J.t() * J, cov, cv::DECOMP_SVD);
    // Without the floor, nearly noise-free views would give a sigma close to zero and make even
    // weak geometry look certain.
    const double sigma = std::max(report->rms, 0.1);
    // Entry (0, 0) belongs to fx, the first parameter. With an rms of 0.05 px and a covariance
    // entry of 400, the result is 0.1 * 20 = 2 px. The max keeps a slightly negative rounding
    // result out of the root.
    report->focalSigma = sigma * std::sqrt(std::max(0.0, cov.at<double>(0, 0)));
    // Flat views straight on cannot tell focal length from distance.
    double tilt = 0.0;
    for (size_t v = 0; v < views.size(); v++) {
        cv::Matx33d R;
        cv::Rodrigues(cv::Vec3d(p + kIntrinsics + 6 * v), R);
        // R(2, 2) is the cosine of the angle between the target's normal and the optical axis. The
        // absolute value makes 0.94 and -0.94 both about 20 degrees, and the min keeps rounding
        // above 1 out of acos. The largest tilt counts, so one tilted view is enough here.
        tilt = std::max(tilt, std::acos(std::min(1.0, std::fabs(R(2, 2)))));
    }
    // Writing the test as not (fx > 0 and fy > 0) also refuses NaN, which fails every comparison.
    // For fx = 1000 the standard deviation may be at most 10 px, and some view must be tilted by
    // 10 degrees or more.
    if (!(p[0] > 0.0 && p[1] > 0.0) || !std::isfinite(report->rms) ||
        report->focalSigma > 0.01 * p[0] || tilt < 10.0 * CV_PI / 180.0) {
        *why =
            "the views do not pin the focal length down (tilt the target in different directions "
            "and fill the frame)";
        return -1;
    }
    *camera = cameraFrom(p, width, height);
    return 0;
}

// OpenCV's model is turned into pairs of ray and pixel, and this model is fitted to send the same
// rays to the same pixels. Nothing is written to *camera or *worst when the input is refused.
int cameraFitOpenCv(const cv::Matx33d& K, const std::vector<double>& distortion, int width,
                    int height, arCameraParam* camera, double* worst, std::string* why)
{
    if (width <= 0 || height <= 0 || K(0, 0) <= 0.0 || K(1, 1) <= 0.0) {
        *why = "the calibration needs a positive frame size and focal lengths";
        return -1;
    }
    // Rays through a grid of frame pixels, found by undoing OpenCV's model.
    std::vector<cv::Point2d> seen, rays;
    // 825 points, including the outermost pixels: for a width of 640 the columns lie 639 / 32,
    // about 20 px, apart.
    const int nx = 33, ny = 25;
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++)
            seen.push_back({(width - 1) * i / (nx - 1.0), (height - 1) * j / (ny - 1.0)});
    // An empty coefficient list gives an empty matrix, which OpenCV takes as no distortion.
    cv::Mat d(distortion, true);
    // The inverse is found by iteration, with far more steps allowed than OpenCV's default.
    // Without a new camera matrix the output is in normalised coordinates, as RaysProblem expects.
    cv::undistortPoints(
        seen, rays, K, d, cv::noArray(), cv::noArray(),
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-12));
    // Keep only the rays OpenCV's own model sends back to their pixel.
    std::vector<cv::Point2d> keptSeen, keptRays;
    std::vector<cv::Point3d> rays3;
    for (const cv::Point2d& r : rays) rays3.push_back({r.x, r.y, 1.0});
    std::vector<cv::Point2d> back;
    // Zero rotation and translation leave the rays in camera coordinates. Where the iteration
    // above did not converge, the projected point misses its pixel and the pair is dropped below.
    cv::projectPoints(rays3, cv::Vec3d(), cv::Vec3d(), K, d, back);
    for (size_t i = 0; i < seen.size(); i++)
        if (cv::norm(back[i] - seen[i]) < 0.01) {
            keptSeen.push_back(seen[i]);
            keptRays.push_back(rays[i]);
        }
    if (keptSeen.size() < seen.size() / 2) {
        *why = "the OpenCV distortion cannot be inverted over most of the frame";
        return -1;
    }
    cv::Mat params(kIntrinsics, 1, CV_64F);
    double* p = params.ptr<double>();
    // Only the first coefficient shapes the starting point. The others act through the rays, which
    // were computed with all of them.
    intrinsicsFromOpenCv(K, distortion, p);
    cv::Ptr<RaysProblem> problem = cv::makePtr<RaysProblem>(keptRays, keptSeen, width, height);
    solve(problem, params);
    std::vector<double> r(problem->count);
    problem->residuals(p, r.data());
    *worst = 0.0;
    // Taken over the kept points only; grid points dropped above do not enter it.
    for (size_t i = 0; i < r.size(); i += 2) *worst = std::max(*worst, std::hypot(r[i], r[i + 1]));
    *camera = cameraFrom(p, width, height);
    return 0;
}
